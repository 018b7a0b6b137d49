// Encodes what a server sends: frames of a 4-byte little-endian length and
// the payload. Header-only and free of the library so that the benchmarks
// can share it with the tests; the header bytes are the sample server's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "sample_server/frame_writer.h"

namespace ovra::support {

using Bytes = std::vector<uint8_t>;

// The bytes of a text, without a terminator.
inline Bytes to_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The 4 header bytes declaring `length`, little-endian, whatever the value
// (over-long lengths included).
inline Bytes frame_header(uint32_t length) {
    Bytes header;
    sample::append_frame_header(header, length);
    return header;
}

// The same number written most significant byte first, as a server with the
// wrong byte order would send it.
inline Bytes big_endian_header(uint32_t length) {
    return Bytes{static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// Appends one frame (header and payload) to `out`.
inline void append_frame(Bytes& out, const uint8_t* payload, std::size_t length) {
    const Bytes header = frame_header(static_cast<uint32_t>(length));
    out.insert(out.end(), header.begin(), header.end());
    if (length != 0) out.insert(out.end(), payload, payload + length);
}

inline void append_frame(Bytes& out, const Bytes& payload) {
    append_frame(out, payload.data(), payload.size());
}

inline void append_frame(Bytes& out, const std::string& payload) {
    append_frame(out, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

inline Bytes frame(const Bytes& payload) {
    Bytes out;
    append_frame(out, payload);
    return out;
}

inline Bytes frame(const std::string& payload) {
    Bytes out;
    append_frame(out, payload);
    return out;
}

// Several frames back to back, as one buffer.
inline Bytes frames(const std::vector<std::string>& payloads) {
    Bytes out;
    for (const std::string& payload : payloads) append_frame(out, payload);
    return out;
}

// `length` bytes counting up from `first` (mod 256): payloads whose every
// byte position is recognisable.
inline Bytes pattern(std::size_t length, uint8_t first = 0) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace ovra::support
