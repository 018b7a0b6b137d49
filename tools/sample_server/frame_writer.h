// The server's side of the wire format: each frame is a 4-byte little-endian
// payload length followed by the payload (at most 1000 bytes).
#pragma once

#include <cstdint>
#include <string>

namespace ovra::sample {

inline constexpr uint32_t kMaxPayloadBytes = 1000;

// Appends one frame carrying payload to out.
inline void append_frame(std::string& out, const std::string& payload) {
    const auto length = static_cast<uint32_t>(payload.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xFFu));
    out += payload;
}

}  // namespace ovra::sample
