/*
 * Converts the recorded wall-clock stamps into due times once, at construction, and then answers
 * lookups from two tables with matching indexes. The payload pointers handed out point into the
 * recording held here, so this object must outlive their readers.
 */
#include "sample_server/replay_feed.h"

namespace ovra::sample {

ReplayFeed::ReplayFeed(capture::Recording recording, double speed) : recording_(std::move(recording)) {
    for (const capture::RecordedEndpoint& endpoint : recording_.endpoints) {
        std::vector<std::chrono::nanoseconds> due;
        due.reserve(endpoint.messages.size());
        std::chrono::nanoseconds last{0};
        for (const capture::RecordedMessage& message : endpoint.messages) {
            std::chrono::nanoseconds at{0};
            const uint64_t first = endpoint.messages.front().unix_ns;
            // At speed 2, a message stamped 4000 ns after the first is due at 2000 ns. A stamp
            // before the first stays at 0, which also keeps the unsigned subtraction from
            // wrapping.
            if (speed > 0 && message.unix_ns > first) {
                at = std::chrono::nanoseconds(
                    static_cast<int64_t>(static_cast<double>(message.unix_ns - first) / speed));
            }
            // A wall clock that stepped back must not reorder or rush: never earlier than the one before.
            if (at < last) at = last;
            last = at;
            due.push_back(at);
        }
        due_.push_back(std::move(due));
    }
}

bool ReplayFeed::next(std::size_t endpoint_index, uint64_t sequence, FeedMessage& message) const {
    if (endpoint_index >= recording_.endpoints.size() || sequence == 0) return false;
    const auto& messages = recording_.endpoints[endpoint_index].messages;
    if (sequence > messages.size()) return false;
    message.payload = &messages[sequence - 1].payload;
    message.due = due_[endpoint_index][sequence - 1];
    return true;
}

}  // namespace ovra::sample
