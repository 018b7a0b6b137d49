/*
 * Turns chunks of any size into ring messages, with a frame's progress kept in the decoder between
 * calls. decode_chunk gathers the header, reserves a slot once the length is known and copies the
 * payload into it; complete_frame stages the message and resets the state for the next header. One
 * decoder therefore serves one connection, fed in stream order.
 */
#include "frame_decoder.h"

#include <cstring>

#include "endpoint_channel.h"

namespace ovra {

FrameDecoder::Step FrameDecoder::decode(EndpointChannel& channel, const uint8_t* data, std::size_t length) {
    const Step step = decode_chunk(channel, data, length);
    // Runs whatever the step was, so frames completed before an error in the same chunk still
    // reach the reader.
    publish_slots(channel);
    return step;
}

FrameDecoder::Step FrameDecoder::decode_chunk(EndpointChannel& channel, const uint8_t* data,
                                              std::size_t length) {
    std::size_t position = 0;
    while (position < length) {
        if (header_count_ < 4) {
            if (header_count_ == 0 && length - position >= 4) {
                // The whole header is in this chunk: no gathering.
                std::memcpy(header_, data + position, 4);
                position += 4;
                header_count_ = 4;
            } else {
                // The header may be split: with 3 bytes gathered, only 1 is taken here and the
                // rest of the chunk is payload.
                const std::size_t wanted = 4 - header_count_;
                const std::size_t take = length - position < wanted ? length - position : wanted;
                std::memcpy(header_ + header_count_, data + position, take);
                position += take;
                header_count_ += static_cast<uint32_t>(take);
                if (header_count_ < 4) return Step::need_more;
            }

            // Assembled byte by byte, so the host's byte order does not matter: E8 03 00 00 gives
            // 1000.
            payload_length_ = static_cast<uint32_t>(header_[0]) | static_cast<uint32_t>(header_[1]) << 8 |
                              static_cast<uint32_t>(header_[2]) << 16 |
                              static_cast<uint32_t>(header_[3]) << 24;
            // Tested before a slot is reserved, which bounds the copy below to kMaxPayloadBytes.
            if (payload_length_ > kMaxPayloadBytes) {
                count(channel.statistics.receive.protocol_errors);
                return Step::protocol_error;
            }
            const Reservation reservation = reserve_slot(channel);
            switch (reservation.result) {
                case ReserveResult::slot_ready:
                    slot_ = reservation.slot;
                    break;
                case ReserveResult::drop_frame:
                    dropping_ = true;
                    break;
                case ReserveResult::queue_full:
                    return Step::queue_full;
                case ReserveResult::stopped:
                    return Step::stopped;
            }
            // An empty frame is complete without further bytes and still counts as a message of
            // length 0.
            if (payload_length_ == 0) {
                complete_frame(channel);
                continue;
            }
        }
        const std::size_t wanted = payload_length_ - payload_done_;
        const std::size_t take = length - position < wanted ? length - position : wanted;
        // A dropped frame has no slot, but its bytes must still be consumed or the next header
        // would be read from the middle of this payload.
        if (!dropping_) std::memcpy(slot_->payload + payload_done_, data + position, take);
        position += take;
        payload_done_ += static_cast<uint32_t>(take);
        if (payload_done_ == payload_length_) complete_frame(channel);
    }
    return Step::need_more;
}

void FrameDecoder::complete_frame(EndpointChannel& channel) {
    ReceiveStatistics& statistics = channel.statistics.receive;
    // The network worker is the only writer of frames_received: a plain
    // load and store. messages_dropped has other writers.
    add_single_writer(statistics.frames_received);
    // Not reset below: it stays true for the rest of the connection once one frame was completed.
    frame_completed_ = true;
    if (dropping_) {
        count(statistics.messages_dropped);
    } else {
        stage_slot(channel, slot_, payload_length_);
    }
    header_count_ = 0;
    payload_length_ = 0;
    payload_done_ = 0;
    slot_ = nullptr;
    dropping_ = false;
}

}  // namespace ovra
