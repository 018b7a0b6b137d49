// Reconnect delays: exponential growth, a reset after a stable connection and
// jitter from a Park-Miller generator. The wait itself is the stop signal's
// wait_for_backoff, which a stop cuts short.
#pragma once

#include <cstdint>

namespace ovra {

// Advances a Park-Miller minimal standard state (multiplier 48271).
uint32_t next_park_miller(uint32_t state);

// Advances seed; returns min(base + jitter, max_ms) with jitter in
// 0..max(base/4, 1).
uint32_t jittered_delay(uint32_t& seed, uint32_t base_ms, uint32_t max_ms);

// The worker's current delay and the two rules that advance it.
class BackoffSchedule {
public:
    BackoffSchedule(uint32_t initial_ms, uint32_t max_ms)
        : initial_ms_(initial_ms), max_ms_(max_ms), backoff_delay_ms(initial_ms) {}
    // Returns the base of this wait and doubles the delay up to the maximum.
    uint32_t after_failure();
    // Returns the initial delay and resets to it.
    uint32_t after_stable_connection();

private:
    uint32_t initial_ms_;
    uint32_t max_ms_;
    uint32_t backoff_delay_ms;
};

}  // namespace ovra
