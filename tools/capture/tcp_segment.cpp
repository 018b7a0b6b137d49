#include "capture/tcp_segment.h"

#include <cstring>

#include "capture/pcapng_format.h"

namespace ovra::capture {

namespace {

void put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t* at, uint32_t value) {
    put16(at, value >> 16);
    put16(at + 2, value & 0xFFFFu);
}

uint32_t get16(const uint8_t* at) {
    return (static_cast<uint32_t>(at[0]) << 8) | at[1];
}

uint32_t get32(const uint8_t* at) {
    return (get16(at) << 16) | get16(at + 2);
}

// The one's complement sum of bytes taken as 16-bit words in the machine's
// order (RFC 1071: the sum does not depend on the order, so the folded
// result, stored in the machine's order, is the checksum's bytes in network
// order). Not yet folded. The 32-bit halves of each eight bytes go into two
// 64-bit sums that cannot carry (2^32 of them would be needed), which the
// compiler keeps in vector registers; 2^32 and 2^16 are both 1 modulo
// 0xFFFF, so folding the total gives the 16-bit sum.
uint64_t add_words(uint64_t sum, const uint8_t* bytes, std::size_t length) {
    uint64_t low = 0;
    uint64_t high = 0;
    while (length >= 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes, 8);
        low += word & 0xFFFFFFFFu;
        high += word >> 32;
        bytes += 8;
        length -= 8;
    }
    uint8_t tail[8] = {};
    std::memcpy(tail, bytes, length);  // zero-padded: an odd last byte is the high half of its word
    uint64_t word = 0;
    std::memcpy(&word, tail, 8);
    low += (word & 0xFFFFFFFFu) + (word >> 32);
    const uint64_t parts = low + high;  // each below 2^36 for any segment
    sum += parts;
    if (sum < parts) ++sum;  // the end-around carry
    return sum;
}

}  // namespace

void write_segment_headers(uint8_t* ip, const SegmentHeader& header, const uint8_t* prefix,
                           std::size_t prefix_length, const uint8_t* rest, std::size_t rest_length) {
    const auto tcp_bytes = static_cast<uint32_t>(kTcpHeaderBytes + prefix_length + rest_length);
    std::memset(ip, 0, kIpv4HeaderBytes + kTcpHeaderBytes);
    ip[0] = 0x45;  // version 4, five words of header
    put16(ip + 2, kIpv4HeaderBytes + tcp_bytes);
    put16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;             // time to live
    ip[9] = 6;              // TCP
    put32(ip + 12, header.source_address);
    put32(ip + 16, header.destination_address);
    store_checksum(ip + 10, add_words(0, ip, kIpv4HeaderBytes));

    uint8_t* tcp = ip + kIpv4HeaderBytes;
    put16(tcp, header.source_port);
    put16(tcp + 2, header.destination_port);
    put32(tcp + 4, header.sequence);
    put32(tcp + 8, header.acknowledgement);
    tcp[12] = (kTcpHeaderBytes / 4) << 4;
    tcp[13] = header.flags;
    put16(tcp + 14, 65535);  // window
    // The pseudo-header: both addresses, a zero, the protocol and the TCP length.
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    put16(pseudo + 10, tcp_bytes);
    // Every part but the last has an even size, so their sums add up.
    uint64_t sum = add_words(add_words(0, pseudo, sizeof(pseudo)), tcp, kTcpHeaderBytes);
    if (prefix_length != 0) sum = add_words(sum, prefix, prefix_length);
    if (rest_length != 0) sum = add_words(sum, rest, rest_length);
    store_checksum(tcp + 16, sum);
}

void append_segment(std::vector<uint8_t>& out, const SegmentHeader& header, const uint8_t* data,
                    std::size_t length) {
    uint8_t headers[kIpv4HeaderBytes + kTcpHeaderBytes];
    write_segment_headers(headers, header, nullptr, 0, data, length);
    out.insert(out.end(), headers, headers + sizeof(headers));
    if (length != 0) out.insert(out.end(), data, data + length);
}

bool parse_segment(const uint8_t* bytes, std::size_t size, ParsedSegment& segment) {
    if (size < kIpv4HeaderBytes + kTcpHeaderBytes) return false;
    if (bytes[0] != 0x45 || bytes[9] != 6) return false;
    if (get16(bytes + 2) != size) return false;
    if ((get16(bytes + 6) & 0x3FFFu) != 0) return false;  // a fragment
    const uint8_t* tcp = bytes + kIpv4HeaderBytes;
    if ((tcp[12] >> 4) != kTcpHeaderBytes / 4) return false;
    segment.header.source_address = get32(bytes + 12);
    segment.header.destination_address = get32(bytes + 16);
    segment.header.source_port = static_cast<uint16_t>(get16(tcp));
    segment.header.destination_port = static_cast<uint16_t>(get16(tcp + 2));
    segment.header.sequence = get32(tcp + 4);
    segment.header.acknowledgement = get32(tcp + 8);
    segment.header.flags = tcp[13];
    segment.data = tcp + kTcpHeaderBytes;
    segment.length = size - kIpv4HeaderBytes - kTcpHeaderBytes;
    return true;
}

}  // namespace ovra::capture
