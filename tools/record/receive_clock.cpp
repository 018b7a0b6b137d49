#include "record/receive_clock.h"

#include <chrono>
#include <thread>

#include "common/monotonic_clock.h"

#if defined(OVRA_RECEIVE_CLOCK_COUNTER)
#include <cpuid.h>
#endif

namespace ovra::record {

namespace {

#if defined(OVRA_RECEIVE_CLOCK_COUNTER)
// CPUID 0x80000007, EDX bit 8: the counter ticks at a constant rate in
// every power and sleep state (and, on such processors, in step on all
// cores).
bool invariant_counter() {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (edx & (1u << 8)) != 0;
}

// A counter reading and a steady_clock reading taken together: the
// counter's midpoint around the clock's read.
struct Pair {
    uint64_t ticks = 0;
    uint64_t ns = 0;
};
Pair read_pair(uint64_t (*clock)()) {
    const uint64_t before = __rdtsc();
    const uint64_t ns = clock();
    const uint64_t after = __rdtsc();
    return Pair{before + (after - before) / 2, ns};
}
#endif

}  // namespace

uint64_t system_unix_ns() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

CounterScale CounterScale::from(uint64_t ticks, uint64_t ns) {
    CounterScale scale;
    if (ticks == 0 || ns == 0 || ns >= (uint64_t{1} << 32)) return scale;
    scale.multiplier = (ns << 32) / ticks;
    scale.anchor_ticks = ticks / ns * kAnchorIntervalNs + ticks % ns * kAnchorIntervalNs / ns;
    if (scale.multiplier == 0 || scale.anchor_ticks == 0) return CounterScale{};
    return scale;
}

CounterScale CounterScale::calibrate(uint64_t calibration_ns) {
#if defined(OVRA_RECEIVE_CLOCK_COUNTER)
    if (!invariant_counter()) return CounterScale{};
    const Pair first = read_pair(monotonic_now_ns);
    std::this_thread::sleep_for(std::chrono::nanoseconds(calibration_ns));
    const Pair last = read_pair(monotonic_now_ns);
    if (last.ns <= first.ns || last.ticks <= first.ticks) return CounterScale{};
    const CounterScale scale = from(last.ticks - first.ticks, last.ns - first.ns);
    // A counter below 100 MHz or above 100 GHz is no time-stamp counter
    // worth trusting (a hypervisor's odd one): system_clock instead.
    const uint64_t per_second = scale.multiplier == 0 ? 0 : (uint64_t{1000000000} << 32) / scale.multiplier;
    if (per_second < 100'000'000 || per_second > 100'000'000'000) return CounterScale{};
    return scale;
#else
    (void)calibration_ns;
    return CounterScale{};
#endif
}

uint64_t ReceiveClock::reanchor() {
#if defined(OVRA_RECEIVE_CLOCK_COUNTER)
    const Pair now = read_pair(system_unix_ns);
    return anchor(now.ticks, now.ns);
#else
    return system_unix_ns();
#endif
}

}  // namespace ovra::record
