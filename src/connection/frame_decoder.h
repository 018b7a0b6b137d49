// Cuts a byte stream into frames (4-byte little-endian length, then at most
// 1000 payload bytes) and stores each payload as one message in the ring.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message_ring.h"

namespace ovra {

class EndpointChannel;

constexpr uint32_t kMaxPayloadBytes = 1000;  // OVRA_MAX_PAYLOAD_BYTES

enum class ReceiveKind { stopped = 0, peer_closed = 1, socket_error = 2, protocol_error = 3, queue_full = 4 };

struct ReceiveOutcome {
    ReceiveKind kind;
    int32_t code;
    bool frame_completed;
};

// The decoding state of one connection. Header bytes are gathered here;
// payload bytes go straight from the chunk into the reserved slot.
class FrameDecoder {
public:
    enum class Step { need_more, protocol_error, queue_full, stopped };

    // Decodes one chunk; anything but need_more ends the connection and the
    // rest of the chunk is not looked at. The chunk's messages are staged in
    // the ring and published together before decode returns.
    Step decode(EndpointChannel& channel, const uint8_t* data, std::size_t length);

    bool frame_completed() const noexcept { return frame_completed_; }

private:
    Step decode_chunk(EndpointChannel& channel, const uint8_t* data, std::size_t length);
    void complete_frame(EndpointChannel& channel);

    uint8_t header_[4] = {0, 0, 0, 0};
    uint32_t header_count_ = 0;
    uint32_t payload_length_ = 0;
    uint32_t payload_done_ = 0;
    MessageSlot* slot_ = nullptr;
    bool dropping_ = false;
    bool frame_completed_ = false;
};

}  // namespace ovra
