// Cuts a byte stream into frames (4-byte little-endian length, then at most
// 1000 payload bytes) and hands each payload to a sink.
//
// A sink is any type with these three members (ring_sink.h is the one the
// network worker uses; tests and the fuzzer bring their own):
//   SinkRoom reserve();           room for one payload of up to
//                                 kMaxPayloadBytes, or why there is none
//   void stage(uint32_t length);  the reserved room now holds a payload
//   void publish();               everything staged becomes visible
//   Run begin_run();              for the frames that lie whole in a
//   void end_run(const Run&);     chunk: a Run has uint8_t* reserve(),
//                                 which gives null where the sink's own
//                                 reserve would have to decide, and
//                                 void stage(uint32_t length)
// The decoder is a template on its sink so that the network worker's calls
// compile to direct ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/short_copy.h"
#include "delivery/endpoint_statistics.h"

namespace ovra {

constexpr uint32_t kMaxPayloadBytes = 1000;  // OVRA_MAX_PAYLOAD_BYTES

enum class ReserveResult { slot_ready, drop_frame, queue_full, stopped };

struct SinkRoom {
    ReserveResult kind;
    uint8_t* payload;  // set for slot_ready only
};

enum class DecodeStep { need_more, protocol_error, queue_full, stopped };

// The payload length that a frame's 4-byte little-endian header gives.
inline uint32_t header_payload_length(const uint8_t* header) noexcept {
    return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
           static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

// The decoding state of one connection. Header bytes are gathered here;
// payload bytes go straight from the chunk into the sink's room.
template <typename Sink>
class FrameDecoder {
public:
    // Counts frames_received, protocol_errors and the messages_dropped of
    // dropped frames into statistics.
    FrameDecoder(Sink& sink, ReceiveStatistics& statistics) : sink_(sink), statistics_(statistics) {}

    // Decodes one chunk; anything but need_more ends the connection and the
    // rest of the chunk is not looked at. The chunk's messages are staged in
    // the sink and published together before decode returns.
    DecodeStep decode(const uint8_t* data, std::size_t length) {
        const DecodeStep step = decode_chunk(data, length);
        sink_.publish();
        return step;
    }

    bool frame_completed() const noexcept { return frame_completed_; }

private:
    DecodeStep decode_chunk(const uint8_t* data, std::size_t length);
    std::size_t stage_whole_frames(const uint8_t* data, std::size_t length, std::size_t position);
    void complete_frame();

    Sink& sink_;
    ReceiveStatistics& statistics_;
    uint8_t header_[4] = {0, 0, 0, 0};
    uint32_t header_count_ = 0;
    uint32_t payload_length_ = 0;
    uint32_t payload_done_ = 0;
    uint8_t* payload_ = nullptr;
    bool dropping_ = false;
    bool frame_completed_ = false;
};

template <typename Sink>
DecodeStep FrameDecoder<Sink>::decode_chunk(const uint8_t* data, std::size_t length) {
    std::size_t position = 0;
    while (position < length) {
        if (header_count_ == 0) {
            position = stage_whole_frames(data, length, position);
            if (position == length) break;
        }
        if (header_count_ < 4) {
            if (header_count_ == 0 && length - position >= 4) {
                // The whole header is in this chunk: no gathering.
                std::memcpy(header_, data + position, 4);
                position += 4;
                header_count_ = 4;
            } else {
                const std::size_t wanted = 4 - header_count_;
                const std::size_t take = length - position < wanted ? length - position : wanted;
                std::memcpy(header_ + header_count_, data + position, take);
                position += take;
                header_count_ += static_cast<uint32_t>(take);
                if (header_count_ < 4) return DecodeStep::need_more;
            }

            payload_length_ = header_payload_length(header_);
            if (payload_length_ > kMaxPayloadBytes) {
                count(statistics_.protocol_errors);
                return DecodeStep::protocol_error;
            }
            const SinkRoom room = sink_.reserve();
            switch (room.kind) {
                case ReserveResult::slot_ready:
                    payload_ = room.payload;
                    break;
                case ReserveResult::drop_frame:
                    dropping_ = true;
                    break;
                case ReserveResult::queue_full:
                    return DecodeStep::queue_full;
                case ReserveResult::stopped:
                    return DecodeStep::stopped;
            }
            if (payload_length_ == 0) {
                complete_frame();
                continue;
            }
        }
        const std::size_t wanted = payload_length_ - payload_done_;
        const std::size_t take = length - position < wanted ? length - position : wanted;
        if (!dropping_) std::memcpy(payload_ + payload_done_, data + position, take);
        position += take;
        payload_done_ += static_cast<uint32_t>(take);
        if (payload_done_ == payload_length_) complete_frame();
    }
    return DecodeStep::need_more;
}

// The common case, a frame that lies whole in the chunk, with nothing kept
// in the decoder between frames: stages such frames from `position` on and
// returns where it stopped. That is the end of the chunk, or a frame that is
// cut short, too long or finds no room, which the frame-by-frame way in
// decode_chunk then takes.
template <typename Sink>
std::size_t FrameDecoder<Sink>::stage_whole_frames(const uint8_t* data, std::size_t length,
                                                   std::size_t position) {
    auto run = sink_.begin_run();
    uint64_t frames = 0;
    while (length - position >= 4) {
        const uint8_t* header = data + position;
        const uint32_t payload_length = header_payload_length(header);
        if (payload_length > kMaxPayloadBytes || length - position - 4 < payload_length) break;
        uint8_t* room = run.reserve();
        if (room == nullptr) break;
        copy_message_bytes(room, header + 4, payload_length);
        run.stage(payload_length);
        position += 4 + payload_length;
        ++frames;
    }
    sink_.end_run(run);
    if (frames != 0) {
        add_single_writer(statistics_.frames_received, frames);
        frame_completed_ = true;
    }
    return position;
}

template <typename Sink>
void FrameDecoder<Sink>::complete_frame() {
    // The network worker is the only writer of frames_received: a plain
    // load and store. messages_dropped has other writers.
    add_single_writer(statistics_.frames_received);
    frame_completed_ = true;
    if (dropping_) {
        count(statistics_.messages_dropped);
    } else {
        sink_.stage(payload_length_);
    }
    header_count_ = 0;
    payload_length_ = 0;
    payload_done_ = 0;
    payload_ = nullptr;
    dropping_ = false;
}

}  // namespace ovra
