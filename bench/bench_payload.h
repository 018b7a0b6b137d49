// What the benchmark's sender puts into every payload and how a receiver
// checks it: the message's sequence number in the first 8 bytes, a value
// derived from it in the last 8 bytes, and (for the latency pass) the
// sender's monotonic clock reading in bytes 8 to 15.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstring>

namespace ovra::bench {

constexpr uint64_t kTailFactor = 0x9E3779B97F4A7C15ull;
constexpr uint32_t kMinPayloadBytes = 16;
constexpr uint32_t kLatencyPayloadBytes = 100;

inline uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

inline void stamp_payload(uint8_t* payload, uint32_t length, uint64_t sequence) {
    const uint64_t tail = sequence * kTailFactor;
    std::memcpy(payload, &sequence, 8);
    std::memcpy(payload + length - 8, &tail, 8);
}

inline void stamp_time(uint8_t* payload, uint64_t time_ns) {
    std::memcpy(payload + 8, &time_ns, 8);
}

inline uint64_t payload_time(const uint8_t* payload) {
    uint64_t time_ns = 0;
    std::memcpy(&time_ns, payload + 8, 8);
    return time_ns;
}

// The receiver's running check of one stream: order, length and a checksum.
struct StreamCheck {
    uint32_t expected_length = 0;
    uint64_t next_sequence = 0;
    uint64_t checksum = 0;
    bool intact = true;

    void add(const uint8_t* payload, uint32_t length) {
        uint64_t sequence = 0;
        uint64_t tail = 0;
        if (length != expected_length) {
            intact = false;
            ++next_sequence;
            return;
        }
        std::memcpy(&sequence, payload, 8);
        std::memcpy(&tail, payload + length - 8, 8);
        if (sequence != next_sequence) intact = false;
        ++next_sequence;
        checksum += sequence ^ tail;
    }
};

inline uint64_t expected_checksum(uint64_t count) {
    uint64_t sum = 0;
    for (uint64_t sequence = 0; sequence < count; ++sequence) sum += sequence ^ (sequence * kTailFactor);
    return sum;
}

}  // namespace ovra::bench
