// The server's side of the wire format: each frame is a 4-byte little-endian
// payload length followed by the payload (at most 1000 bytes). The tests'
// frame writer (testing/frame_writer.h) encodes its headers here too.
#pragma once

#include <cstdint>
#include <string>

namespace ovra::sample {

inline constexpr uint32_t kMaxPayloadBytes = 1000;

// Appends the 4 header bytes that declare `length`, little-endian, to out (a
// std::string or a byte vector), whatever the value (over-long lengths too).
template <typename Buffer>
inline void append_frame_header(Buffer& out, uint32_t length) {
    using Byte = typename Buffer::value_type;
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<Byte>((length >> shift) & 0xFFu));
}

// Appends one frame carrying payload to out.
inline void append_frame(std::string& out, const std::string& payload) {
    append_frame_header(out, static_cast<uint32_t>(payload.size()));
    out += payload;
}

}  // namespace ovra::sample
