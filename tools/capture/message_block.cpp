#include "capture/message_block.h"

#include <cstring>

#include "capture/tcp_segment.h"

namespace ovra::capture {

namespace {

void store32(uint8_t* at, uint32_t value) {
    std::memcpy(at, &value, 4);
}

uint32_t load32(const uint8_t* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}

uint16_t swap16(uint32_t value) {
    return static_cast<uint16_t>(((value & 0xFFu) << 8) | ((value >> 8) & 0xFFu));
}

uint32_t swap32(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// The sum of the 32-bit words of bytes in the machine's order, as
// tcp_segment.cpp sums them (folded to 16 bits it is the one's complement
// sum of the 16-bit words); size is a multiple of 4.
uint64_t sum_words(const uint8_t* bytes, std::size_t size) {
    uint64_t sum = 0;
    for (std::size_t i = 0; i < size; i += 4) sum += load32(bytes + i);
    return sum;
}

// Copies the payload to out and returns its sum, in one pass: the sum reads
// the words it loads for the copy (read back from out, they would wait for
// the copy's stores). The last partial word goes out zero-padded to eight
// bytes, so an odd last byte is the high half of its word as the checksum
// wants, and up to seven zeros follow the payload.
uint64_t copy_and_sum(uint8_t* out, const uint8_t* payload, std::size_t length) {
    uint64_t low = 0;
    uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, payload + i, 8);
        std::memcpy(out + i, &word, 8);
        low += word & 0xFFFFFFFFu;
        high += word >> 32;
    }
    // The last partial word gathered in a register: built in memory by a
    // short copy, it would wait for the copy's stores.
    const uint8_t* rest = payload + i;
    const std::size_t rest_length = length - i;
    uint64_t word = 0;
    unsigned at = 0;
    if ((rest_length & 4) != 0) {
        uint32_t part = 0;
        std::memcpy(&part, rest, 4);
        word = part;
        at = 4;
    }
    if ((rest_length & 2) != 0) {
        uint16_t part = 0;
        std::memcpy(&part, rest + at, 2);
        word |= uint64_t{part} << (8 * at);
        at += 2;
    }
    if ((rest_length & 1) != 0) word |= uint64_t{rest[at]} << (8 * at);
    std::memcpy(out + i, &word, 8);
    return low + high + (word & 0xFFFFFFFFu) + (word >> 32);
}

}  // namespace

MessageBlockBuilder::MessageBlockBuilder(uint32_t interface, const EndpointInfo& endpoint) {
    // As CaptureWriter::write_packet addresses a segment from the server;
    // the length, sequence and checksums stay zero in the template.
    SegmentHeader header;
    header.source_address = endpoint.server_address;
    header.destination_address = kClientAddress;
    header.source_port = endpoint.port;
    header.destination_port = static_cast<uint16_t>(kClientFirstPort + interface);
    header.sequence = 0;
    header.acknowledgement = 1;
    store32(head_, kEnhancedPacketBlock);
    store32(head_ + 8, interface);
    uint8_t* ip = head_ + 28;
    write_segment_headers(ip, header, nullptr, 0, nullptr, 0);
    std::memset(ip + 2, 0, 2);                      // the total length
    std::memset(ip + 10, 0, 2);                     // its checksum
    std::memset(ip + kIpv4HeaderBytes + 16, 0, 2);  // the TCP checksum
    ip_sum_ = sum_words(ip, kIpv4HeaderBytes);
    // The pseudo-header's addresses and protocol (its TCP length is added
    // per message) and the TCP header with a zero sequence.
    tcp_sum_ = sum_words(ip + 12, 8) + (uint64_t{6} << 8) + sum_words(ip + kIpv4HeaderBytes, kTcpHeaderBytes);
}

uint32_t MessageBlockBuilder::build(uint8_t* out, uint64_t unix_ns, const uint8_t* payload, uint32_t length) {
    if (length > kMaxPayloadBytes) length = kMaxPayloadBytes;
    const uint32_t tcp_bytes = kTcpHeaderBytes + kFrameHeaderBytes + length;
    const uint32_t packet_bytes = kIpv4HeaderBytes + tcp_bytes;
    const uint32_t block_bytes = kBlockFrameBytes + kEnhancedPacketFixedBytes + round_up_4(packet_bytes);
    std::memcpy(out, head_, kHeadBytes);
    store32(out + 4, block_bytes);
    store32(out + 12, static_cast<uint32_t>(unix_ns >> 32));
    store32(out + 16, static_cast<uint32_t>(unix_ns));
    store32(out + 20, packet_bytes);
    store32(out + 24, packet_bytes);

    uint8_t* ip = out + 28;
    uint8_t* tcp = ip + kIpv4HeaderBytes;
    const uint16_t total_length = swap16(packet_bytes);  // network order
    std::memcpy(ip + 2, &total_length, 2);
    if (packet_bytes != checksum_length_) {
        store_checksum(ip_checksum_, ip_sum_ + total_length);
        checksum_length_ = packet_bytes;
    }
    std::memcpy(ip + 10, ip_checksum_, 2);
    const uint32_t sequence = swap32(sequence_);
    store32(tcp + 4, sequence);
    sequence_ += kFrameHeaderBytes + length;

    uint8_t* frame = tcp + kTcpHeaderBytes;
    store32(frame, length);  // the frame's length prefix, little-endian as on the wire
    uint8_t* data = frame + kFrameHeaderBytes;
    // The payload, and zeros up to the next multiple of eight past it (the
    // padding, the closing length's place and the slack).
    const uint64_t sum = tcp_sum_ + swap16(tcp_bytes) + (sequence & 0xFFFFu) + (sequence >> 16) +
                         (length & 0xFFFFu) + (length >> 16) + copy_and_sum(data, payload, length);
    store_checksum(tcp + 16, sum);

    const uint32_t padding = round_up_4(packet_bytes) - packet_bytes;
    store32(data + length + padding, block_bytes);
    return block_bytes;
}

}  // namespace ovra::capture
