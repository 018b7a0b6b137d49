// A message ring on its own, the way the endpoint builds it but with no
// endpoint or client around it: its running flag and statistics are fields
// here. A test thread plays the network worker, another the consumer.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/stop_signal.h"
#include "delivery/endpoint_statistics.h"
#include "delivery/message_ring.h"
#include "ovra_tcp_client.h"

namespace ovra::support {

struct BareRing {
    explicit BareRing(uint64_t capacity) : ring(capacity, running, statistics) { running.set(); }

    // What a stop does to a ring: the flag first, then the wake-up.
    void stop() {
        running.clear();
        ring.wake_sleepers();
    }

    // Reserves, stages and publishes one message holding `value` (length bytes, at
    // most 8 used); false when the ring is full.
    bool push(uint64_t value, uint32_t length = 8) {
        MessageSlot* slot = ring.reserve_slot();
        if (slot == nullptr) return false;
        std::memcpy(slot->payload, &value, length < 8 ? length : 8);
        ring.stage(slot, length);
        ring.publish();
        return true;
    }

    // The consumer's side of a polling read: the front message copied out
    // and released, waiting up to timeout_ms for one; OVRA_CLIENT_TIMEOUT or
    // OVRA_CLIENT_STOPPED when none came.
    ovra_result pop(uint8_t* buffer, uint32_t& length, uint32_t timeout_ms) {
        MessageSlot* slot = ring.front_slot();
        if (slot == nullptr) {
            if (timeout_ms != 0) ring.wait_for_message(timeout_ms);
            slot = ring.front_slot();
            if (slot == nullptr) return running.is_set() ? OVRA_CLIENT_TIMEOUT : OVRA_CLIENT_STOPPED;
        }
        length = slot->length;
        std::memcpy(buffer, slot->payload, slot->length);
        ring.release_slot();
        return OVRA_CLIENT_OK;
    }

    uint64_t load(const std::atomic<uint64_t>& counter) const { return counter.load(); }

    StopSignal running;
    EndpointStatistics statistics;
    MessageRing ring;
};

}  // namespace ovra::support
