/*
 * Computes reconnect delays: BackoffSchedule supplies a base that grows with each failure, and
 * jittered_delay spreads it using a seed the caller keeps.
 */
#include "endpoint/backoff.h"

namespace ovra {

uint32_t next_park_miller(uint32_t state) {
    constexpr uint64_t kModulus = 2147483647u;  // 2^31 - 1
    const uint64_t product = static_cast<uint64_t>(state) * 48271u;
    // Since 2^31 leaves remainder 1, the high bits can be added to the low ones instead of
    // dividing. State 50000 gives 2413550000, reduced to 266066352 + 1 = 266066353. State 0 would
    // stay 0 forever.
    uint64_t reduced = (product & 0x7FFFFFFFu) + (product >> 31);
    if (reduced >= kModulus) reduced -= kModulus;
    return static_cast<uint32_t>(reduced);
}

uint32_t jittered_delay(uint32_t& seed, uint32_t base_ms, uint32_t max_ms) {
    seed = next_park_miller(seed);
    const uint32_t quarter = base_ms / 4;
    // Base 1000 gives range 251 and jitter 0..250; base 2 gives range 2, so even tiny delays vary.
    const uint32_t range = (quarter > 1 ? quarter : 1) + 1;
    const uint64_t wait = static_cast<uint64_t>(base_ms) + seed % range;
    return wait < max_ms ? static_cast<uint32_t>(wait) : max_ms;
}

uint32_t BackoffSchedule::after_failure() {
    const uint32_t base = backoff_delay_ms;
    // Comparing with half the maximum keeps the doubling from overflowing or overshooting: with
    // maximum 30000, 8000 becomes 16000, then 30000.
    backoff_delay_ms = backoff_delay_ms < max_ms_ / 2 ? backoff_delay_ms * 2 : max_ms_;
    return base;
}

uint32_t BackoffSchedule::after_stable_connection() {
    backoff_delay_ms = initial_ms_;
    return initial_ms_;
}

}  // namespace ovra
