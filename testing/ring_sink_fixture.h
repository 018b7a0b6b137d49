// A bare ring with the network worker's sink in front of it: the full-ring
// policy and the frame decoder are tested on it without an endpoint.
#pragma once

#include <cstdint>
#include <cstring>

#include "endpoint/ring_sink.h"
#include "testing/bare_ring.h"

namespace ovra::support {

struct RingSinkFixture : BareRing {
    RingSinkFixture(uint64_t capacity, uint32_t policy)
        : BareRing(capacity), sink(ring, policy, statistics.receive) {}
    // One frame of 8 bytes holding value, staged and published.
    ReserveResult push(uint64_t value) {
        const SinkRoom room = sink.reserve();
        if (room.kind == ReserveResult::slot_ready) {
            std::memcpy(room.payload, &value, 8);
            sink.stage(8);
            sink.publish();
        }
        return room.kind;
    }
    RingSink sink;
};

}  // namespace ovra::support
