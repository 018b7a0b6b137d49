/*
 * Computes how long to pause between connection attempts and sleeps that pause. BackoffSchedule
 * gives the base delay, jittered_delay spreads it with the channel's own random state, and
 * wait_for_backoff sleeps until the deadline or a cleared running flag.
 */
#include "backoff.h"

#include <chrono>
#include <mutex>

#include "client.h"
#include "endpoint_channel.h"
#include "monotonic_clock.h"

namespace ovra {

uint32_t next_park_miller(uint32_t state) {
    constexpr uint64_t kModulus = 2147483647u;  // 2^31 - 1
    const uint64_t product = static_cast<uint64_t>(state) * 48271u;
    // 2^31 leaves remainder 1, so the high bits can be added to the low ones; one subtraction then
    // suffices. State 0 would stay 0 forever.
    uint64_t reduced = (product & 0x7FFFFFFFu) + (product >> 31);
    if (reduced >= kModulus) reduced -= kModulus;
    return static_cast<uint32_t>(reduced);
}

uint32_t jittered_delay(EndpointChannel& channel, uint32_t base_ms) {
    channel.jitter_seed = next_park_miller(channel.jitter_seed);
    const uint32_t quarter = base_ms / 4;
    // A base of 1000 gives 1000 to 1250 ms; a base below 8 still gets 0 or 1 ms added.
    const uint32_t range = (quarter > 1 ? quarter : 1) + 1;
    const uint64_t wait = static_cast<uint64_t>(base_ms) + channel.jitter_seed % range;
    const uint32_t max_ms = channel.settings.reconnect_max_delay_ms;
    return wait < max_ms ? static_cast<uint32_t>(wait) : max_ms;
}

uint32_t BackoffSchedule::after_failure() {
    const uint32_t base = delay_ms_;
    // Comparing with half the maximum keeps the doubling from overflowing: 500 with a maximum of
    // 3000 returns 500, 1000, 2000, then 3000.
    delay_ms_ = delay_ms_ < max_ms_ / 2 ? delay_ms_ * 2 : max_ms_;
    return base;
}

uint32_t BackoffSchedule::after_stable_connection() {
    delay_ms_ = initial_ms_;
    return initial_ms_;
}

bool wait_for_backoff(Client& client, uint32_t wait_ms) {
    constexpr uint64_t kLongestSleepMs = 86400000u;
    std::unique_lock<std::mutex> lock(client.backoff_mutex);
    const uint64_t deadline = deadline_after_ms(monotonic_now_ns(), wait_ms);
    while (client.running.load()) {
        const uint64_t now = monotonic_now_ns();
        if (now >= deadline) return true;
        uint64_t remaining_ms = (deadline - now + 999999u) / 1000000u;
        if (remaining_ms > kLongestSleepMs) remaining_ms = kLongestSleepMs;
        client.backoff_condition.wait_for(lock, std::chrono::milliseconds(remaining_ms));
    }
    return false;
}

}  // namespace ovra
