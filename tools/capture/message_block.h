// The packet block of one message, built in place: what
// CaptureWriter::write_message appends, byte for byte, but written straight
// into memory that its caller owns. The constant parts of the block's head
// and of both checksums' sums are made once per endpoint, so that a message
// costs the copy of its payload, one pass over it for the checksum and a few
// stores. The recorder's dispatchers build their endpoint's blocks with it,
// each with a builder of its own.
//
// Not thread-safe: one builder per endpoint, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/capture_writer.h"
#include "capture/pcapng_format.h"

namespace ovra::capture {

class MessageBlockBuilder {
public:
    // The largest block a message makes (a payload of kMaxPayloadBytes).
    static constexpr std::size_t kMaxBlockBytes = kBlockFrameBytes + kEnhancedPacketFixedBytes +
                                                  kIpv4HeaderBytes + kTcpHeaderBytes + kFrameHeaderBytes +
                                                  kMaxPayloadBytes;
    // build() may store zeros up to this many bytes past a block's end
    // (later overwritten by the next block), so the memory it writes into
    // must extend that far.
    static constexpr std::size_t kSlackBytes = 8;

    MessageBlockBuilder() = default;
    // The endpoint's blocks go to interface; its server's sequence begins
    // where a new CaptureWriter's does.
    MessageBlockBuilder(uint32_t interface, const EndpointInfo& endpoint);

    // The bytes the block of a payload of length takes (at most kMaxBlockBytes).
    static uint32_t block_bytes(uint32_t length) {
        if (length > kMaxPayloadBytes) length = kMaxPayloadBytes;
        return kBlockFrameBytes + kEnhancedPacketFixedBytes +
               round_up_4(kIpv4HeaderBytes + kTcpHeaderBytes + kFrameHeaderBytes + length);
    }

    // Writes the block of one message at out, which has room for
    // block_bytes(length) + kSlackBytes; returns block_bytes(length). A
    // payload above kMaxPayloadBytes is cut to it, as write_message does.
    uint32_t build(uint8_t* out, uint64_t unix_ns, const uint8_t* payload, uint32_t length);

private:
    static constexpr std::size_t kHeadBytes = 28 + kIpv4HeaderBytes + kTcpHeaderBytes;

    uint8_t head_[kHeadBytes] = {};  // the block's head with every field that never changes
    uint64_t ip_sum_ = 0;            // the IPv4 header's sum without its total length
    uint64_t tcp_sum_ = 0;           // pseudo-header and TCP header without length and sequence
    uint32_t sequence_ = 1;          // the server's next sequence number
    // The IPv4 header's checksum depends on the packet's length only: the
    // last length's, kept for the next message of that length.
    uint32_t checksum_length_ = 0;  // 0: none yet (a packet has at least its headers)
    uint8_t ip_checksum_[2] = {};
};

}  // namespace ovra::capture
