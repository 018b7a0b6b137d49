// Fuzz target: the frame decoder fed an arbitrary byte stream in chunks
// chosen by the input, over a ring of capacity 1 to 4 under each full-queue
// policy, compared with a separate byte-at-a-time reference decoder.
//
// Input: byte 0 picks capacity (bits 0-1), policy (bits 2-3, modulo 3) and
// how eagerly the consumer drains between chunks (bits 4-5); bytes 1-2 seed
// the chunk lengths and the drain counts; the rest is the stream.
//
// The decoder writes through the network worker's sink into a bare ring; no
// endpoint or client exists. The consumer runs on the same thread between
// chunks. Under block the ring's running flag is clear, so a reservation
// that meets a full ring answers stopped at once instead of waiting: the
// target never waits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "delivery/message_ring.h"
#include "endpoint/frame_decoder.h"
#include "fuzz_check.h"
#include "testing/ring_sink_fixture.h"

namespace {

using ovra::DecodeStep;
using RingDecoder = ovra::FrameDecoder<ovra::RingSink>;

struct Outcome {
    DecodeStep step = DecodeStep::need_more;
    std::size_t chunk = 0;  // index of the chunk that ended the connection
};

// What the stream should do, decoded one byte at a time with the ring's
// occupancy modelled as a count.
struct Reference {
    Reference(uint32_t capacity_messages, uint32_t full_policy)
        : capacity(capacity_messages), policy(full_policy) {}
    uint32_t capacity;
    uint32_t policy;
    uint64_t depth = 0;
    std::deque<std::vector<uint8_t>> queued;  // stored, not yet consumed
    uint64_t frames = 0, stored = 0, dropped = 0, full_events = 0, protocol_errors = 0;

    // Decoder state.
    uint8_t header[4] = {};
    uint32_t header_count = 0;
    uint32_t length = 0;
    bool in_payload = false;
    bool dropping = false;
    std::vector<uint8_t> payload;

    void complete() {
        ++frames;
        if (dropping) {
            ++dropped;
        } else {
            ++stored;
            ++depth;
            queued.push_back(payload);
        }
        header_count = 0;
        in_payload = false;
        dropping = false;
        payload.clear();
    }

    // Begins a frame whose header is complete; false ends the connection.
    bool begin_frame(DecodeStep& step) {
        length = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                 static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
        if (length > 1000) {
            ++protocol_errors;
            step = DecodeStep::protocol_error;
            return false;
        }
        if (depth == capacity) {
            ++full_events;
            if (policy == OVRA_QUEUE_FULL_DISCONNECT) {
                ++dropped;
                step = DecodeStep::queue_full;
                return false;
            }
            if (policy == OVRA_QUEUE_FULL_BLOCK) {
                step = DecodeStep::stopped;
                return false;
            }
            dropping = true;
        }
        in_payload = true;
        if (length == 0) complete();
        return true;
    }

    DecodeStep feed(const uint8_t* data, std::size_t n) {
        DecodeStep step = DecodeStep::need_more;
        for (std::size_t i = 0; i < n; ++i) {
            if (!in_payload) {
                header[header_count++] = data[i];
                if (header_count == 4 && !begin_frame(step)) return step;
            } else {
                payload.push_back(data[i]);
                if (payload.size() == length) complete();
            }
        }
        return step;
    }
};

using Fixture = ovra::support::RingSinkFixture;

// One ring per capacity and policy, made once: a ring per input would cost
// more than the decoding.
Fixture& fixture(uint32_t capacity, uint32_t policy) {
    static std::unique_ptr<Fixture> fixtures[4][3];
    std::unique_ptr<Fixture>& slot = fixtures[capacity - 1][policy];
    if (!slot) slot = std::make_unique<Fixture>(capacity, policy);
    return *slot;
}

struct Counters {
    uint64_t frames, queued, dropped, delivered, full_events, protocol_errors;
};

Counters counters(const Fixture& f) {
    const ovra::ReceiveStatistics& r = f.statistics.receive;
    return {r.frames_received.load(),   r.messages_queued.load(),
            r.messages_dropped.load(),  f.statistics.delivery.messages_delivered.load(),
            r.queue_full_events.load(), r.protocol_errors.load()};
}

// Takes up to `count` messages from the ring and compares each with the
// reference's next one.
void consume(ovra::MessageRing& ring, Reference& reference, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        ovra::MessageSlot* slot = ring.front_slot();
        if (slot == nullptr) {
            OVRA_FUZZ_CHECK(reference.queued.empty(), "the ring holds every message the reference stored");
            return;
        }
        OVRA_FUZZ_CHECK(!reference.queued.empty(), "the ring holds no message the reference did not store");
        const std::vector<uint8_t>& expected = reference.queued.front();
        OVRA_FUZZ_CHECK(slot->length <= 1000, "no stored payload is longer than 1000 bytes");
        OVRA_FUZZ_CHECK(slot->length == expected.size(), "the message has the frame's length");
        OVRA_FUZZ_CHECK(expected.empty() || std::memcmp(slot->payload, expected.data(), expected.size()) == 0,
                        "the message has the frame's bytes");
        ring.release_slot();
        reference.queued.pop_front();
        --reference.depth;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const uint32_t capacity = 1 + (data[0] & 3u);
    const uint32_t policy = ((data[0] >> 2) & 3u) % 3;
    const uint32_t eagerness = (data[0] >> 4) & 3u;
    uint32_t random = (static_cast<uint32_t>(data[1]) << 8 | data[2]) * 2654435761u + 1;
    auto next = [&random](uint32_t bound) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        return random % bound;
    };
    const uint8_t* stream = data + 3;
    const std::size_t stream_size = size - 3;

    Fixture& f = fixture(capacity, policy);
    ovra::MessageRing& ring = f.ring;
    // Block: with running clear a full ring answers stopped instead of waiting.
    if (policy == OVRA_QUEUE_FULL_BLOCK) {
        f.running.clear();
    } else {
        f.running.set();
    }
    ring.reset_ring();
    const Counters before = counters(f);

    Reference reference(capacity, policy);
    RingDecoder decoder(f.sink, f.statistics.receive);
    Outcome actual, expected;
    std::size_t position = 0;
    std::size_t chunk = 0;
    while (position < stream_size) {
        const std::size_t left = stream_size - position;
        const uint32_t pick = next(8);
        std::size_t n = pick < 3 ? 1 + next(4) : pick < 6 ? 1 + next(64) : 1 + next(2048);
        if (n > left) n = left;
        const DecodeStep got = decoder.decode(stream + position, n);
        const DecodeStep want = reference.feed(stream + position, n);
        OVRA_FUZZ_CHECK(got == want, "the decoder ends the connection where the reference does");
        position += n;
        if (got != DecodeStep::need_more) {
            actual = {got, chunk};
            expected = {want, chunk};
            break;
        }
        // The consumer takes some of what is there, as eager as the input says.
        const uint64_t take = eagerness == 0 ? 0 : eagerness == 3 ? capacity : next(capacity + 1);
        consume(ring, reference, take);
        ++chunk;
    }
    (void)expected;
    (void)actual;

    const Counters after = counters(f);
    const uint64_t frames = after.frames - before.frames;
    const uint64_t queued = after.queued - before.queued;
    const uint64_t dropped = after.dropped - before.dropped;
    OVRA_FUZZ_CHECK(frames == reference.frames, "frames_received counts the completed frames");
    OVRA_FUZZ_CHECK(queued == reference.stored, "messages_queued counts the stored frames");
    OVRA_FUZZ_CHECK(dropped == reference.dropped, "messages_dropped counts the dropped frames");
    OVRA_FUZZ_CHECK(after.full_events - before.full_events == reference.full_events,
                    "queue_full_events counts the reservations that met a full ring");
    OVRA_FUZZ_CHECK(after.protocol_errors - before.protocol_errors == reference.protocol_errors,
                    "protocol_errors counts the over-long headers");
    const uint64_t met_full_ring = actual.step == DecodeStep::queue_full ? 1 : 0;
    OVRA_FUZZ_CHECK(frames + met_full_ring == queued + dropped,
                    "every completed frame is counted once, as queued or as dropped");
    OVRA_FUZZ_CHECK(decoder.frame_completed() == (reference.frames != 0),
                    "frame_completed tells of whole frames");
    OVRA_FUZZ_CHECK(ring.depth() == reference.depth, "the ring holds what was stored and not taken");
    consume(ring, reference, capacity + 1);
    OVRA_FUZZ_CHECK(ring.depth() == 0 && reference.queued.empty(), "everything stored was taken");
    OVRA_FUZZ_CHECK(after.delivered - before.delivered <= queued, "nothing is delivered that was not queued");
    return 0;
}
