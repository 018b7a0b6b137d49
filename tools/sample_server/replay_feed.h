// What ovra_sample_server --replay serves: each recorded endpoint's messages,
// in order, due at the recorded pace divided by a speed (0: all at once, as
// fast as the client reads).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "sample_server/frame_server.h"

namespace ovra::sample {

class ReplayFeed {
public:
    // speed > 0 divides the recorded gaps; 0 makes every message due at once.
    ReplayFeed(capture::Recording recording, double speed);

    const capture::Recording& recording() const { return recording_; }

    // Message sequence (from 1) of the endpoint with this index; false after
    // its last. Safe from any number of threads: it only reads.
    bool next(std::size_t endpoint_index, uint64_t sequence, FeedMessage& message) const;

private:
    capture::Recording recording_;
    // Per endpoint, each message's due time after the first one's.
    std::vector<std::vector<std::chrono::nanoseconds>> due_;
};

}  // namespace ovra::sample
