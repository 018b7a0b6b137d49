// Checks the messages of one endpoint during one run of a client, in the
// order the host received them: each intact (checksum), each connection's
// messages in order, and none missing in between when nothing may be lost.
//
// Empty messages carry no tag: they belong to the connection of the next
// non-empty message (whose sequence number tells how many empty frames came
// before it on its connection) or, beyond that count, to the tail of the
// connection before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ovra::soak {

class MessageChecker {
public:
    struct TagCount {
        uint64_t frames = 0;     // messages of this connection, empty ones included
        uint64_t non_empty = 0;  // of which not empty (exactly known under any policy)
    };

    // Starts a run. exact: no frame may be missing between two messages of a
    // connection (the block policy); otherwise frames may be missing.
    void begin(bool exact);
    void add(const uint8_t* data, uint32_t length);
    // Ends the run. Trailing empty messages may belong to the last
    // connection or to a later one whose first non-empty frame never came.
    void end();
    uint64_t trailing_empty() const { return trailing_empty_; }

    const std::map<uint32_t, TagCount>& tags() const { return tags_; }
    uint64_t messages() const { return messages_; }
    uint64_t empty_messages() const { return empty_; }
    const std::vector<std::string>& errors() const { return errors_; }

private:
    void fail(const std::string& text);

    bool exact_ = true;
    bool have_tag_ = false;
    uint32_t tag_ = 0;
    uint32_t last_sequence_ = 0;
    uint64_t pending_empty_ = 0;
    uint64_t trailing_empty_ = 0;
    uint64_t messages_ = 0;
    uint64_t empty_ = 0;
    std::map<uint32_t, TagCount> tags_;
    std::vector<std::string> errors_;
};

}  // namespace ovra::soak
