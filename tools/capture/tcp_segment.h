// Synthesized IPv4/TCP segments: the packets of a recording (and of the
// crafted captures of the tests), with valid header checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ovra::capture {

struct SegmentHeader {
    uint32_t source_address = 0;  // host order
    uint32_t destination_address = 0;
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    uint32_t sequence = 0;
    uint32_t acknowledgement = 0;
    uint8_t flags = 0x18;  // PSH, ACK
};

inline constexpr uint8_t kTcpAck = 0x10;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpSyn = 0x02;

// Folds an unfolded sum of 16-bit words taken in the machine's order (as
// 16-, 32- or 64-bit additions) and stores its complement at at: the
// checksum's bytes in network order. Inline: the recorder's dispatchers
// fold two sums a message.
inline void store_checksum(uint8_t* at, uint64_t sum) {
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    sum = (sum & 0xFFFFu) + (sum >> 16);
    sum = (sum & 0xFFFFu) + (sum >> 16);
    sum = (sum & 0xFFFFu) + (sum >> 16);
    const auto checksum = static_cast<uint16_t>(~sum);
    std::memcpy(at, &checksum, 2);
}

// Writes the IPv4 and TCP headers (40 bytes) at ip, checksums included, for
// data that is the even-sized prefix followed by the rest (together up to
// 65495 bytes); the data itself may lie anywhere.
void write_segment_headers(uint8_t* ip, const SegmentHeader& header, const uint8_t* prefix,
                           std::size_t prefix_length, const uint8_t* rest, std::size_t rest_length);

// Appends the headers and the data to out.
void append_segment(std::vector<uint8_t>& out, const SegmentHeader& header, const uint8_t* data,
                    std::size_t length);

// The parts of a segment that a recording's reader needs; false when bytes
// are no plain IPv4/TCP packet (options, fragments and other protocols are
// not what the writer makes).
struct ParsedSegment {
    SegmentHeader header;
    const uint8_t* data = nullptr;
    std::size_t length = 0;
};
bool parse_segment(const uint8_t* bytes, std::size_t size, ParsedSegment& segment);

}  // namespace ovra::capture
