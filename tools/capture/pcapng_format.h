// The pcapng blocks and options that the capture writer and reader use, and
// the encapsulation of a recording: one interface per endpoint, link type
// raw IPv4, each message one synthesized IPv4/TCP segment from the server
// (the endpoint's address and port) to the client, whose TCP payload is the
// frame as it came over the wire (4-byte little-endian length, payload).
// Timestamps are nanoseconds since the Unix epoch (if_tsresol 9).
#pragma once

#include <cstdint>

namespace ovra::capture {

inline constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
inline constexpr uint32_t kInterfaceBlock = 1;
inline constexpr uint32_t kInterfaceStatisticsBlock = 5;
inline constexpr uint32_t kEnhancedPacketBlock = 6;
// The first block type reserved for local use, which readers skip: while a
// recording runs, its file ends in one such block over the room set ahead.
inline constexpr uint32_t kFillerBlock = 0x80000001;
inline constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

inline constexpr uint16_t kOptionEnd = 0;
inline constexpr uint16_t kOptionComment = 1;
inline constexpr uint16_t kSectionUserApplication = 4;
inline constexpr uint16_t kInterfaceName = 2;
inline constexpr uint16_t kInterfaceDescription = 3;
inline constexpr uint16_t kInterfaceTimestampResolution = 9;
inline constexpr uint16_t kStatisticsEndTime = 3;
inline constexpr uint16_t kStatisticsReceived = 4;

inline constexpr uint16_t kLinkTypeRawIp = 101;
inline constexpr uint8_t kNanosecondResolution = 9;

// Every block begins with its type and total length and ends with the length
// again: 12 bytes around the body.
inline constexpr uint32_t kBlockFrameBytes = 12;
inline constexpr uint32_t kEnhancedPacketFixedBytes = 20;  // interface, time (2), captured, original

inline constexpr uint32_t kIpv4HeaderBytes = 20;
inline constexpr uint32_t kTcpHeaderBytes = 20;
inline constexpr uint32_t kFrameHeaderBytes = 4;
inline constexpr uint32_t kMaxPayloadBytes = 1000;

// The interface name of endpoint <id> is this prefix and the id in decimal.
inline constexpr const char* kEndpointNamePrefix = "endpoint ";

// Synthesized addresses: the client side of every endpoint's stream.
inline constexpr uint32_t kClientAddress = 0x7F000002;  // 127.0.0.2
inline constexpr uint16_t kClientFirstPort = 49152;     // + the interface index

inline uint32_t round_up_4(uint32_t n) {
    return (n + 3u) & ~3u;
}

}  // namespace ovra::capture
