// The numbered, checksummed frames of the network fault tests. The fault
// server writes them, the tests check every one. Header-only and free of the
// library, so that the server (a plain POSIX program) shares it.
//
// Payload layout, integers little-endian:
//   [0, 8)   sequence number, from 1 on each connection
//   [8, 16)  the server's wall clock when the frame was made, in ns since 1970
//   [16, 20) FNV-1a of bytes [0, 16) and of the body
//   [20, n)  body: bytes that follow from the sequence number; n depends on it
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovra::network {

constexpr std::size_t kFrameHeadBytes = 20;
constexpr std::size_t kLargestFrame = 1000;

// The payload length of frame `sequence`: 20 to 1000 bytes, varying.
inline std::size_t frame_length(uint64_t sequence) {
    return kFrameHeadBytes +
           static_cast<std::size_t>((sequence * 37u) % (kLargestFrame - kFrameHeadBytes + 1));
}

inline uint8_t body_byte(uint64_t sequence, std::size_t index) {
    return static_cast<uint8_t>(sequence * 131u + index * 7u + (index >> 8));
}

inline uint32_t fnv1a(const uint8_t* data, std::size_t length, uint32_t hash = 2166136261u) {
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 16777619u;
    return hash;
}

inline void put_u64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t get_u64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

inline uint32_t frame_checksum(const uint8_t* payload, std::size_t length) {
    const uint32_t head = fnv1a(payload, 16);
    return fnv1a(payload + kFrameHeadBytes, length - kFrameHeadBytes, head);
}

// The payload of frame `sequence`, stamped with `sent_unix_ns`.
inline std::vector<uint8_t> make_frame(uint64_t sequence, uint64_t sent_unix_ns) {
    std::vector<uint8_t> payload(frame_length(sequence));
    put_u64(payload.data(), sequence);
    put_u64(payload.data() + 8, sent_unix_ns);
    for (std::size_t i = kFrameHeadBytes; i < payload.size(); ++i) payload[i] = body_byte(sequence, i);
    const uint32_t checksum = frame_checksum(payload.data(), payload.size());
    for (int i = 0; i < 4; ++i) payload[16 + i] = static_cast<uint8_t>(checksum >> (8 * i));
    return payload;
}

// Empty when `payload` is frame `expected` intact; else what is wrong.
inline std::string check_frame(const uint8_t* payload, std::size_t length, uint64_t expected) {
    if (length < kFrameHeadBytes) return "frame of " + std::to_string(length) + " bytes is too short";
    const uint64_t sequence = get_u64(payload);
    if (sequence != expected) {
        return "frame " + std::to_string(sequence) + " where " + std::to_string(expected) + " was due";
    }
    if (length != frame_length(sequence)) return "frame " + std::to_string(sequence) + " has a wrong length";
    uint32_t stored = 0;
    for (int i = 3; i >= 0; --i) stored = (stored << 8) | payload[16 + i];
    if (stored != frame_checksum(payload, length))
        return "frame " + std::to_string(sequence) + " fails its checksum";
    for (std::size_t i = kFrameHeadBytes; i < length; ++i) {
        if (payload[i] != body_byte(sequence, i))
            return "frame " + std::to_string(sequence) + " has a wrong body";
    }
    return {};
}

inline uint64_t frame_sent_unix_ns(const uint8_t* payload) {
    return get_u64(payload + 8);
}

}  // namespace ovra::network
