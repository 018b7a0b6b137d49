// A copy of a message's bytes that leaves short payloads to a few moves of
// fixed size instead of a call to memcpy: a polling read of a small message
// otherwise spends a good part of its time getting into and out of it.
#pragma once

#include <cstdint>
#include <cstring>

namespace ovra {

// Two moves of sizeof(Chunk) bytes, one from each end, which overlap unless
// length is twice that size: for sizeof(Chunk) <= length <= 2 * sizeof(Chunk).
template <typename Chunk>
inline void copy_from_both_ends(uint8_t* to, const uint8_t* from, uint32_t length) noexcept {
    Chunk head;
    Chunk tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + length - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + length - sizeof tail, &tail, sizeof tail);
}

// Copies exactly `length` bytes (nothing past to + length is written), with
// two overlapping moves of one size for lengths of 4 to 32.
inline void copy_message_bytes(uint8_t* to, const uint8_t* from, uint32_t length) noexcept {
    struct Chunk16 {
        uint8_t bytes[16];
    };
    if (length > 32) {
        std::memcpy(to, from, length);
    } else if (length >= 16) {
        copy_from_both_ends<Chunk16>(to, from, length);
    } else if (length >= 8) {
        copy_from_both_ends<uint64_t>(to, from, length);
    } else if (length >= 4) {
        copy_from_both_ends<uint32_t>(to, from, length);
    } else {
        for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
    }
}

}  // namespace ovra
