/*
 * Checks one run's messages against the tag and sequence number each non-empty one carries.
 * begin() resets everything, add() must see messages in arrival order, and end() turns the empty
 * messages still unassigned into the trailing count. Until then they wait in pending_empty_ for
 * the next accepted non-empty message.
 */
#include "message_checker.h"

#include <algorithm>

#include "soak_payload.h"

namespace ovra::soak {

void MessageChecker::begin(bool exact) {
    exact_ = exact;
    have_tag_ = false;
    tag_ = 0;
    last_sequence_ = 0;
    pending_empty_ = 0;
    trailing_empty_ = 0;
    messages_ = 0;
    empty_ = 0;
    tags_.clear();
    errors_.clear();
}

void MessageChecker::fail(const std::string& text) {
    // Only the first ten texts are kept, so the size of errors_ is not a failure count.
    if (errors_.size() < 10) errors_.push_back(text);
}

void MessageChecker::add(const uint8_t* data, uint32_t length) {
    ++messages_;
    if (length == 0) {
        ++empty_;
        ++pending_empty_;
        return;
    }
    const PayloadFields fields = read_payload(data, length);
    if (!fields.valid) {
        fail("corrupt message of " + std::to_string(length) + " bytes");
        return;
    }
    if (!have_tag_ || fields.tag > tag_) {
        // A new connection: its first `sequence` frames were empty ones.
        const uint64_t own = std::min<uint64_t>(fields.sequence, pending_empty_);
        if (exact_ && fields.sequence > pending_empty_) {
            fail("connection " + std::to_string(fields.tag) + " begins with sequence " +
                 std::to_string(fields.sequence) + " after " + std::to_string(pending_empty_) +
                 " empty messages");
        }
        // With 5 empties pending and a first sequence of 3, own is 3 and the other 2 go to the
        // connection before.
        if (have_tag_) tags_[tag_].frames += pending_empty_ - own;
        tags_[fields.tag].frames += own + 1;
        ++tags_[fields.tag].non_empty;
        tag_ = fields.tag;
        have_tag_ = true;
    } else if (fields.tag == tag_) {
        // Widened first, so the sum cannot wrap at 32 bits. After sequence 4 and two empties, 7 is
        // due.
        const uint64_t expected = static_cast<uint64_t>(last_sequence_) + 1 + pending_empty_;
        if (exact_ ? fields.sequence != expected : fields.sequence < expected) {
            fail("connection " + std::to_string(fields.tag) + ": sequence " +
                 std::to_string(fields.sequence) + " where " +
                 (exact_ ? std::string() : std::string("at least ")) + std::to_string(expected) + " was due");
        }
        tags_[tag_].frames += pending_empty_ + 1;
        ++tags_[tag_].non_empty;
    } else {
        fail("connection " + std::to_string(fields.tag) + " after connection " + std::to_string(tag_));
        // Tag, sequence and pending empties stay as they were, so the current connection's checks
        // continue undisturbed.
        return;
    }
    last_sequence_ = fields.sequence;
    pending_empty_ = 0;
}

void MessageChecker::end() {
    trailing_empty_ = pending_empty_;
    pending_empty_ = 0;
}

}  // namespace ovra::soak
