// Clock readings used for deadlines, durations and the receive time stamp.
#pragma once

#include <chrono>
#include <cstdint>

namespace ovra {

// Monotonic nanoseconds; only differences are meaningful.
inline uint64_t monotonic_now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// now + milliseconds, saturating at the largest reading.
inline uint64_t deadline_after_ms(uint64_t now_ns, uint64_t milliseconds) {
    const uint64_t max = UINT64_MAX;
    if (milliseconds > (max - now_ns) / 1000000u) return max;
    return now_ns + milliseconds * 1000000u;
}

// Wall-clock nanoseconds since 1970-01-01 UTC, at 100-nanosecond resolution.
inline uint64_t wall_clock_unix_ns() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ticks =
        std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(since_epoch)
            .count();
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks) * 100u;
}

}  // namespace ovra
