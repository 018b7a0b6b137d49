#include "capture/tcp_segment.h"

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

// The one's complement sum of 16-bit words, not yet folded.
uint32_t add_words(uint32_t sum, const uint8_t* bytes, std::size_t length) {
    std::size_t i = 0;
    for (; i + 1 < length; i += 2) sum += get16(bytes + i);
    if (i < length) sum += static_cast<uint32_t>(bytes[i]) << 8;
    return sum;
}

uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

void append_segment(std::vector<uint8_t>& out, const SegmentHeader& header, const uint8_t* data,
                    std::size_t length) {
    const std::size_t begin = out.size();
    const uint32_t tcp_bytes = kTcpHeaderBytes + static_cast<uint32_t>(length);
    out.resize(begin + kIpv4HeaderBytes + kTcpHeaderBytes);
    if (length != 0) out.insert(out.end(), data, data + length);
    uint8_t* ip = out.data() + begin;
    ip[0] = 0x45;  // version 4, five words of header
    put16(ip + 2, kIpv4HeaderBytes + tcp_bytes);
    put16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;             // time to live
    ip[9] = 6;              // TCP
    put32(ip + 12, header.source_address);
    put32(ip + 16, header.destination_address);
    put16(ip + 10, fold(add_words(0, ip, kIpv4HeaderBytes)));

    uint8_t* tcp = ip + kIpv4HeaderBytes;
    put16(tcp, header.source_port);
    put16(tcp + 2, header.destination_port);
    put32(tcp + 4, header.sequence);
    put32(tcp + 8, header.acknowledgement);
    tcp[12] = (kTcpHeaderBytes / 4) << 4;
    tcp[13] = header.flags;
    put16(tcp + 14, 65535);                   // window
    uint32_t sum = add_words(0, ip + 12, 8);  // the pseudo-header: both addresses,
    sum += 6 + tcp_bytes;                     // the protocol and the TCP length
    put16(tcp + 16, fold(add_words(sum, tcp, tcp_bytes)));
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
