// The network worker's frame sink: an endpoint's ring, with the full-ring
// policy. What happens when a frame finds the ring full is decided here and
// nowhere else; the decoder and the receive loop only pass the answer on.
#pragma once

#include <cstdint>

#include "delivery/endpoint_statistics.h"
#include "delivery/message_ring.h"
#include "endpoint/frame_decoder.h"

namespace ovra {

class RingSink {
public:
    // policy is the endpoint's queue_full_policy (OVRA_QUEUE_FULL_*).
    RingSink(MessageRing& ring, uint32_t policy, ReceiveStatistics& statistics)
        : ring_(ring), policy_(policy), statistics_(statistics) {}

    SinkRoom reserve() {
        slot_ = ring_.reserve_slot();
        if (slot_ != nullptr) return SinkRoom{ReserveResult::slot_ready, slot_->payload};
        return when_full();
    }
    void stage(uint32_t length) { ring_.stage(slot_, length); }
    void publish() { ring_.publish(); }

    // A run of frames staged without the full-ring policy: its reserve
    // gives null where reserve() would apply it.
    using Run = MessageRing::StagingRun;
    Run begin_run() const { return ring_.begin_run(); }
    void end_run(const Run& run) { ring_.end_run(run); }

private:
    // The full-ring policy: counts the event and drops the frame, ends the
    // connection or waits for room.
    SinkRoom when_full();

    MessageRing& ring_;
    const uint32_t policy_;
    ReceiveStatistics& statistics_;
    MessageSlot* slot_ = nullptr;
};

}  // namespace ovra
