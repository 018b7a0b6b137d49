/*
 * Decides what becomes of a frame that finds the ring full, according to the queue-full policy.
 */
#include "endpoint/ring_sink.h"

#include "ovra_tcp_client.h"

namespace ovra {

SinkRoom RingSink::when_full() {
    count(statistics_.queue_full_events);
    switch (policy_) {
        case OVRA_QUEUE_FULL_DROP:
            return SinkRoom{ReserveResult::drop_frame, nullptr};
        case OVRA_QUEUE_FULL_DISCONNECT:
            // Counted here because the decoder stops before complete_frame, which counts the
            // frames dropped under the other policy.
            count(statistics_.messages_dropped);
            return SinkRoom{ReserveResult::queue_full, nullptr};
        default:
            slot_ = ring_.wait_for_free_slot();
            if (slot_ == nullptr) return SinkRoom{ReserveResult::stopped, nullptr};
            return SinkRoom{ReserveResult::slot_ready, slot_->payload};
    }
}

}  // namespace ovra
