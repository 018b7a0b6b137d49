// The payload of every non-empty frame the chaos server sends, so that the
// soak can check each delivered message on its own: which connection it came
// from, its place on that connection and a checksum over everything.
//
//   bytes 0..3   connection tag (the server's accept number on its port)
//   bytes 4..7   sequence number of the frame on that connection, counting
//                every frame, empty ones included, from 0
//   bytes 8..11  FNV-1a over bytes 0..7 and 12..length-1
//   bytes 12..   filler derived from tag and sequence number
//
// Empty frames carry nothing; a non-empty frame is at least 12 bytes long.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovra::soak {

constexpr uint32_t kPayloadHeaderBytes = 12;

inline uint32_t load_u32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

inline void store_u32(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t payload_checksum(const uint8_t* payload, std::size_t length) {
    uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) {
        if (i >= 8 && i < 12) continue;
        hash = (hash ^ payload[i]) * 16777619u;
    }
    return hash;
}

// Writes a payload of `length` bytes (0, or at least kPayloadHeaderBytes).
inline void write_payload(uint8_t* out, uint32_t length, uint32_t tag, uint32_t sequence) {
    if (length == 0) return;
    store_u32(out, tag);
    store_u32(out + 4, sequence);
    uint32_t state = (tag * 2654435761u) ^ (sequence * 40503u) ^ 0x9E3779B9u;
    for (uint32_t i = kPayloadHeaderBytes; i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = static_cast<uint8_t>(state);
    }
    store_u32(out + 8, payload_checksum(out, length));
}

struct PayloadFields {
    bool valid;
    uint32_t tag;
    uint32_t sequence;
};

// Checks length and checksum of a non-empty payload and reads its fields.
inline PayloadFields read_payload(const uint8_t* payload, uint32_t length) {
    if (length < kPayloadHeaderBytes) return {false, 0, 0};
    if (load_u32(payload + 8) != payload_checksum(payload, length)) return {false, 0, 0};
    return {true, load_u32(payload), load_u32(payload + 4)};
}

// A small seeded generator (splitmix64): the same seed gives the same
// sequence on every platform and standard library.
class SoakRandom {
public:
    explicit SoakRandom(uint64_t seed) : state_(seed) {}
    SoakRandom(uint64_t seed, uint64_t a, uint64_t b = 0, uint64_t c = 0)
        : state_(seed ^ (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^
                 (c * 0x165667B19E3779F9ull)) {
        next();
    }
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in 0 .. bound - 1 (bound > 0).
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }
    // Uniform in low .. high.
    uint32_t between(uint32_t low, uint32_t high) { return low + below(high - low + 1); }
    // True with probability percent / 100.
    bool chance(uint32_t percent) { return below(100) < percent; }

private:
    uint64_t state_;
};

}  // namespace ovra::soak
