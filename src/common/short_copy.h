// A copy of a message's bytes that leaves short payloads to a few moves of
// fixed size instead of a call to memcpy: a polling read of a small message
// otherwise spends a good part of its time getting into and out of it.
#pragma once

#include <cstdint>
#include <cstring>

namespace ovra {

// Copies exactly `length` bytes (nothing past to + length is written), with
// two overlapping moves of one size for lengths of 4 to 32.
inline void copy_message_bytes(uint8_t* to, const uint8_t* from, uint32_t length) noexcept {
    struct Chunk16 {
        uint8_t bytes[16];
    };
    if (length > 32) {
        std::memcpy(to, from, length);
    } else if (length >= 16) {
        Chunk16 head;
        Chunk16 tail;
        std::memcpy(&head, from, 16);
        std::memcpy(&tail, from + length - 16, 16);
        std::memcpy(to, &head, 16);
        std::memcpy(to + length - 16, &tail, 16);
    } else if (length >= 8) {
        uint64_t head;
        uint64_t tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + length - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + length - 8, &tail, 8);
    } else if (length >= 4) {
        uint32_t head;
        uint32_t tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + length - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + length - 4, &tail, 4);
    } else {
        for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
    }
}

}  // namespace ovra
