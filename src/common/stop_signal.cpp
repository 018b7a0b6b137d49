#include "common/stop_signal.h"

#include <chrono>

#include "common/monotonic_clock.h"

namespace ovra {

bool StopSignal::wait_for_backoff(uint32_t wait_ms) const {
    constexpr uint64_t kLongestSleepMs = 86400000u;
    ScopedLock lock(backoff_mutex);
    const uint64_t deadline = deadline_after_ms(monotonic_now_ns(), wait_ms);
    while (is_set()) {
        const uint64_t now = monotonic_now_ns();
        if (now >= deadline) return true;
        // Rounds up, so 1 ns left sleeps 1 ms instead of spinning on zero-length waits.
        uint64_t remaining_ms = (deadline - now + 999999u) / 1000000u;
        if (remaining_ms > kLongestSleepMs) remaining_ms = kLongestSleepMs;
        backoff_condition.wait_for(lock, std::chrono::milliseconds(remaining_ms));
    }
    return false;
}

void StopSignal::wake_sleepers() const {
    // A waiter tests running under backoff_mutex and holds it until it
    // sleeps: once this thread has had the mutex, every waiter that saw the
    // flag set is asleep, and the signal after the unlock reaches it.
    { ScopedLock lock(backoff_mutex); }
    backoff_condition.notify_all();
}

}  // namespace ovra
