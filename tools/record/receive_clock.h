// The receive time of a recorded message: the wall clock in nanoseconds
// since 1970, read once per message by the dispatcher that records it.
// Where the processor's time-stamp counter runs at one rate whatever the
// core's state (x86-64 with CPUID's invariant-TSC bit), a reading is that
// counter scaled to the wall clock, which costs a few nanoseconds where
// system_clock costs about twenty; elsewhere, and where the counter is not
// invariant, it is system_clock itself.
//
// Threads: a CounterScale is made once (calibrate()) and only read after;
// each ReceiveClock is used by one thread, its dispatcher, and touches no
// shared state. Each clock re-anchors itself to system_clock every
// kAnchorIntervalNs of counter time, so the counter's error against the
// wall clock never builds up, and never returns less than its last reading
// unless the wall clock itself stepped back by more than kStepBackNs (then
// it follows it).
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#define OVRA_RECEIVE_CLOCK_COUNTER 1
#endif

namespace ovra::record {

// The wall clock's nanoseconds since 1970 (system_clock).
uint64_t system_unix_ns();

// ticks × multiplier / 2^32, exact for any 64-bit ticks and multiplier whose
// true result fits 64 bits (the product is taken in 32-bit halves, so no
// 64-bit overflow however long the counter has run).
inline uint64_t scale_ticks(uint64_t ticks, uint64_t multiplier) {
    const uint64_t ticks_high = ticks >> 32;
    const uint64_t ticks_low = ticks & 0xFFFFFFFFu;
    const uint64_t multiplier_high = multiplier >> 32;
    const uint64_t multiplier_low = multiplier & 0xFFFFFFFFu;
    // Each term is a whole part of the shifted product; their sum is the
    // result modulo 2^64, hence the result itself when that fits.
    return ((ticks_high * multiplier_high) << 32) + ticks_high * multiplier_low +
           ticks_low * multiplier_high + ((ticks_low * multiplier_low) >> 32);
}

// Counter ticks to nanoseconds, in 32.32 fixed point.
struct CounterScale {
    uint64_t multiplier = 0;    // nanoseconds per tick × 2^32; 0: no counter, system_clock only
    uint64_t anchor_ticks = 0;  // ticks in kAnchorIntervalNs: when a clock re-anchors
    static constexpr uint64_t kAnchorIntervalNs = 10'000'000;

    // The scale of a counter that advanced ticks in ns nanoseconds (ns below
    // 2^32, ticks above 0).
    static CounterScale from(uint64_t ticks, uint64_t ns);
    // Measures this processor's invariant counter against steady_clock over
    // about calibration_ns; a scale without a counter where there is none.
    static CounterScale calibrate(uint64_t calibration_ns = 10'000'000);
};

class ReceiveClock {
public:
    // A wall-clock step back of more than this is followed at once; less is
    // the counter's error at a re-anchoring, held off by the last reading.
    static constexpr uint64_t kStepBackNs = 1'000'000;

    ReceiveClock() = default;
    explicit ReceiveClock(const CounterScale& scale) : scale_(scale) {}

    uint64_t now_ns() {
#if defined(OVRA_RECEIVE_CLOCK_COUNTER)
        if (scale_.multiplier != 0) {
            const uint64_t ticks = __rdtsc();
            // Also a counter read behind the anchor (another core's, a hair
            // late): its difference is huge.
            if (ticks - anchor_ticks_ >= scale_.anchor_ticks) return reanchor();
            return at(ticks);
        }
#endif
        return system_unix_ns();
    }

    // The anchor: the counter read ticks when the wall clock read unix_ns;
    // returns the reading it gives.
    uint64_t anchor(uint64_t ticks, uint64_t unix_ns) {
        anchor_ticks_ = ticks;
        anchor_ns_ = unix_ns;
        if (unix_ns + kStepBackNs < last_ns_) last_ns_ = 0;  // the wall clock stepped back
        return later(unix_ns);
    }
    // The reading of counter value ticks, at or after the anchor's.
    uint64_t at(uint64_t ticks) {
        return later(anchor_ns_ + scale_ticks(ticks - anchor_ticks_, scale_.multiplier));
    }

private:
    uint64_t later(uint64_t ns) {
        if (ns < last_ns_) return last_ns_;
        last_ns_ = ns;
        return ns;
    }
    uint64_t reanchor();

    CounterScale scale_;
    uint64_t anchor_ticks_ = 0;
    uint64_t anchor_ns_ = 0;
    uint64_t last_ns_ = 0;  // the last reading given
};

}  // namespace ovra::record
