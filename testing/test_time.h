// Time bounds of the tests. Every bound is generous and is stretched by the
// factor in OVRA_TEST_TIME_SCALE (default 1) on slow machines and emulators.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ovra::support {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Room left below a time limit when a test checks that it was waited out:
// waits are cut into slices of whole milliseconds rounded down, so a limit
// can run out a fraction of a millisecond early, and system timers are
// coarse on some platforms.
constexpr milliseconds kTimerSlack{20};

// The factor from the environment; values below 1 or unreadable count as 1.
inline double time_scale() {
    const char* text = std::getenv("OVRA_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    const double scale = std::strtod(text, nullptr);
    return scale >= 1.0 ? scale : 1.0;
}

// A generous bound, stretched by the time scale.
inline milliseconds scaled(milliseconds bound) {
    return milliseconds(static_cast<long long>(static_cast<double>(bound.count()) * time_scale()));
}

inline milliseconds elapsed_since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Looks at `done` every millisecond until it holds or `timeout` has run out,
// then once more: for state that nothing signals (statistics, flags).
template <typename Predicate>
bool wait_until(Predicate done, milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return done();
}

}  // namespace ovra::support
