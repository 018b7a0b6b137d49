// The frame decoder as a table: byte streams, cut into chunks in several
// ways, against the messages and counters they must produce. The decoder
// writes through the network worker's sink into a bare ring; the test thread
// plays the network worker and the consumer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "endpoint/frame_decoder.h"
#include "testing/frame_writer.h"
#include "testing/ring_sink_fixture.h"

namespace {

using ovra::DecodeStep;
using ovra::RingSink;
using ovra::support::Bytes;
using ovra::support::frame;
using ovra::support::frame_header;
using ovra::support::frames;
using ovra::support::pattern;
using ovra::support::RingSinkFixture;
using Step = DecodeStep;
using RingDecoder = ovra::FrameDecoder<RingSink>;

Bytes text(const std::string& s) {
    return ovra::support::to_bytes(s);
}

// The left operand is taken by value and extended, so neither input changes and a chain such as
// header + payload + next frame builds one stream from left to right.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bytes that arrive on one connection, after `reads_before` messages have
// been taken out of the ring by the host.
struct Segment {
    // Raw stream bytes. A frame is a 4-byte little-endian length followed by the payload, and a
    // segment may begin or end in the middle of one.
    Bytes bytes;
    // Each such read must succeed. It frees a slot in the ring before the bytes of this segment
    // are decoded, which is how a row lets a full ring accept messages again.
    std::size_t reads_before = 0;
    bool new_connection = false;  // the previous connection ended before these bytes
};

// Rows are filled in by position, so a new field has to go at the matching place in each row of
// the table, or at the end with a default value.
struct DecoderCase {
    const char* name;
    uint32_t policy;
    uint32_t capacity;
    std::vector<Segment> segments;
    Step step;  // the first result other than need_more, or need_more
    std::vector<Bytes> messages;
    // Not the same as messages_queued: a frame discarded under the drop policy still counts here,
    // while the frame refused under the disconnect policy does not.
    uint64_t frames_received;
    uint64_t messages_queued;
    uint64_t messages_dropped;
    uint64_t protocol_errors;
    // Counts meetings with a full ring under each of the three policies, including block, where
    // nothing is dropped.
    uint64_t queue_full_events;
    bool frame_completed;  // of the last connection's decoder
    // False clears the running flag before decoding. The block policy then gives up its wait for
    // room and reports stopped.
    bool running = true;
};

// How a segment is cut into receive chunks. The outcome must not depend on it.
enum class Chunking { whole, one_byte, seven_bytes };

// Splits the bytes in order without losing any. The 9 bytes of a "hello" frame become one chunk of
// 9, nine chunks of 1, or chunks of 7 and 2. With empty input the chunk size under `whole` is 0,
// but the loop ends before its first step, so the result is an empty list.
std::vector<Bytes> cut(const Bytes& bytes, Chunking chunking) {
    const std::size_t size = chunking == Chunking::whole      ? bytes.size()
                             : chunking == Chunking::one_byte ? 1
                                                              : 7;
    std::vector<Bytes> chunks;
    for (std::size_t at = 0; at < bytes.size(); at += size) {
        // The last chunk may be shorter than the chosen size; without the minimum the end iterator
        // would run past the data.
        const std::size_t end = std::min(bytes.size(), at + size);
        chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return chunks;
}

// The table is a local static because it is needed twice: while the tests are registered, for its
// size, and later inside each test, for the row. The first call builds it, whichever that is, so
// no order of static initialisation matters.
const std::vector<DecoderCase>& cases() {
    // The drop row shows how the counters relate. In a ring of one slot "kept" is queued, then
    // "dropped one" and the empty frame each meet the full ring. One read frees the slot and
    // "next" is queued, which gives 4 frames received, 2 queued, 2 dropped and 2 queue-full
    // events. In the disconnect row decoding ends at "refused", so 1 frame is received, 1 message
    // is dropped and the third frame is not decoded.
    static const std::vector<DecoderCase> table = {
        {"one frame",
         OVRA_QUEUE_FULL_DISCONNECT,
         8,
         {{frame("hello")}},
         Step::need_more,
         {text("hello")},
         1,
         1,
         0,
         0,
         0,
         true},
        {"several frames then two header bytes, completed by the next chunk",
         OVRA_QUEUE_FULL_DISCONNECT,
         8,
         {{frames({"a", "bc", "def"}) + Bytes{4, 0}}, {Bytes{0, 0} + text("ghij")}},
         Step::need_more,
         {text("a"), text("bc"), text("def"), text("ghij")},
         4,
         4,
         0,
         0,
         0,
         true},
        {"zero-length frames",
         OVRA_QUEUE_FULL_DISCONNECT,
         8,
         {{frames({"", "x", ""})}},
         Step::need_more,
         {Bytes(), text("x"), Bytes()},
         3,
         3,
         0,
         0,
         0,
         true},
        {"payloads of exactly 1000 bytes",
         OVRA_QUEUE_FULL_DISCONNECT,
         8,
         {{frame(pattern(1000, 1)) + frame(pattern(1000, 77))}},
         Step::need_more,
         {pattern(1000, 1), pattern(1000, 77)},
         2,
         2,
         0,
         0,
         0,
         true},
        {"length 1001",
         OVRA_QUEUE_FULL_DISCONNECT,
         8,
         {{frame_header(1001) + pattern(1001)}},
         Step::protocol_error,
         {},
         0,
         0,
         0,
         1,
         0,
         false},
        {"length 0xFFFFFFFF",
         OVRA_QUEUE_FULL_DISCONNECT,
         8,
         {{Bytes{0xFF, 0xFF, 0xFF, 0xFF} + pattern(8)}},
         Step::protocol_error,
         {},
         0,
         0,
         0,
         1,
         0,
         false},
        {"big-endian length 5 reads as 83886080",
         OVRA_QUEUE_FULL_DISCONNECT,
         8,
         {{Bytes{0, 0, 0, 5} + text("hello")}},
         Step::protocol_error,
         {},
         0,
         0,
         0,
         1,
         0,
         false},
        {"a good frame, then an over-long header",
         OVRA_QUEUE_FULL_DISCONNECT,
         8,
         {{frame("ok") + frame_header(1001) + frame("never")}},
         Step::protocol_error,
         {text("ok")},
         1,
         1,
         0,
         1,
         0,
         true},
        {"drop policy, full ring: payloads consumed, the next frame decodes",
         OVRA_QUEUE_FULL_DROP,
         1,
         {{frames({"kept", "dropped one", ""})}, {frame("next"), 1}},
         Step::need_more,
         {text("kept"), text("next")},
         4,
         2,
         2,
         0,
         2,
         true},
        {"disconnect policy, full ring",
         OVRA_QUEUE_FULL_DISCONNECT,
         1,
         {{frames({"kept", "refused", "never"})}},
         Step::queue_full,
         {text("kept")},
         1,
         1,
         1,
         0,
         1,
         true},
        {"block policy, full ring, client stopped",
         OVRA_QUEUE_FULL_BLOCK,
         1,
         {{frames({"kept", "waits"})}},
         Step::stopped,
         {text("kept")},
         1,
         1,
         0,
         0,
         1,
         true,
         false},
        {"connection ends mid-payload; the next connection starts afresh",
         OVRA_QUEUE_FULL_DISCONNECT,
         8,
         {{frame("whole") + frame_header(10) + text("abcde")}, {frame("fresh"), 0, true}},
         Step::need_more,
         {text("whole"), text("fresh")},
         2,
         2,
         0,
         0,
         0,
         true},
        {"connection ends mid-header",
         OVRA_QUEUE_FULL_DISCONNECT,
         8,
         {{Bytes{3, 0}}},
         Step::need_more,
         {},
         0,
         0,
         0,
         0,
         0,
         false},
        {"connection ends mid-payload with no whole frame",
         OVRA_QUEUE_FULL_DISCONNECT,
         8,
         {{frame_header(6) + text("abc")}},
         Step::need_more,
         {},
         0,
         0,
         0,
         0,
         0,
         false},
    };
    return table;
}

// The parameter is a row index with a chunking, so each row runs three times and has to give the
// same result each time.
class FrameDecoderTable : public ::testing::TestWithParam<std::tuple<std::size_t, Chunking>> {};

// Plays one row through the real sink and ring on a single thread: feed the chunks, stop at the
// first result that ends the connection, drain the ring, then compare the messages and counters.
TEST_P(FrameDecoderTable, DecodesTheStream) {
    const DecoderCase& c = cases()[std::get<0>(GetParam())];
    const Chunking chunking = std::get<1>(GetParam());
    SCOPED_TRACE(c.name);

    RingSinkFixture f(c.capacity, c.policy);
    // This has to come before the first decode. The consumer is this same thread, so with the flag
    // still set a blocking wait for room could not be ended by a read.
    if (!c.running) f.running.clear();

    std::vector<Bytes> delivered;
    // Takes one message out without waiting. It returns false when the pop gives anything but OK,
    // which is what ends the draining loop below.
    auto read_one = [&] {
        uint8_t buffer[OVRA_MAX_PAYLOAD_BYTES];
        uint32_t length = 0;
        if (f.pop(buffer, length, 0) != OVRA_CLIENT_OK) return false;
        delivered.emplace_back(buffer, buffer + length);
        return true;
    };

    // Held by pointer so that a new connection can replace it. A new decoder has no half-read
    // header or payload, while the sink, the ring and the counters carry on.
    auto decoder = std::make_unique<RingDecoder>(f.sink, f.statistics.receive);
    Step step = Step::need_more;
    for (const Segment& segment : c.segments) {
        // After a final result the remaining segments are skipped as well, because the connection
        // they belong to has ended.
        if (step != Step::need_more) break;
        for (std::size_t i = 0; i < segment.reads_before; ++i) ASSERT_TRUE(read_one());
        // The old decoder may have asked for room for a frame that was never finished. The row
        // with "whole" and "fresh" checks that this leaves neither a message nor a count behind.
        if (segment.new_connection) decoder = std::make_unique<RingDecoder>(f.sink, f.statistics.receive);
        for (const Bytes& chunk : cut(segment.bytes, chunking)) {
            step = decoder->decode(chunk.data(), chunk.size());
            if (step != Step::need_more) break;  // the connection ends; the rest is never looked at
        }
    }
    // Reads whatever the segments left in the ring. In the stopped row this happens with the
    // running flag cleared, and "kept" is still expected to come out.
    while (read_one()) {
    }

    // The last result of decode, which is either the one that ended the loops or need_more after
    // the final chunk.
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(delivered, c.messages);
    EXPECT_EQ(decoder->frame_completed(), c.frame_completed);
    const ovra::ReceiveStatistics& stats = f.statistics.receive;
    EXPECT_EQ(stats.frames_received.load(), c.frames_received);
    EXPECT_EQ(stats.messages_queued.load(), c.messages_queued);
    EXPECT_EQ(stats.messages_dropped.load(), c.messages_dropped);
    EXPECT_EQ(stats.protocol_errors.load(), c.protocol_errors);
    EXPECT_EQ(stats.queue_full_events.load(), c.queue_full_events);
    // Each successful pop counts as one delivery, so the total has to match the messages that the
    // row lists.
    EXPECT_EQ(f.statistics.delivery.messages_delivered.load(), c.messages.size());
    // The decoder counts no bytes and no errors of the socket.
    EXPECT_EQ(stats.bytes_received.load(), 0u);
    EXPECT_EQ(stats.receive_errors.load(), 0u);
}

// Test names may hold just letters, digits and underscores, and the row names have spaces and
// commas. The index is used instead, as in case8_one_byte_chunks, and the trace set in the test
// prints the row's own name on a failure.
std::string case_name(const ::testing::TestParamInfo<FrameDecoderTable::ParamType>& info) {
    // Indexed by the numeric value of Chunking, so the order here has to follow the order of the
    // enumerators.
    static const char* const kChunkings[] = {"_whole", "_one_byte_chunks", "_seven_byte_chunks"};
    return "case" + std::to_string(std::get<0>(info.param)) +
           kChunkings[static_cast<int>(std::get<1>(info.param))];
}

// Combines 14 rows with 3 chunkings into 42 tests. The range takes its end from the table, so a
// new row is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(AllCases, FrameDecoderTable,
                         ::testing::Combine(::testing::Range<std::size_t>(0, cases().size()),
                                            ::testing::Values(Chunking::whole, Chunking::one_byte,
                                                              Chunking::seven_bytes)),
                         case_name);

// One byte per chunk: the message appears exactly when its last byte
// arrives, not before.
TEST(FrameDecoder, PublishesAMessageOnlyWithItsLastByte) {
    RingSinkFixture f(8, OVRA_QUEUE_FULL_BLOCK);
    RingDecoder decoder(f.sink, f.statistics.receive);
    const Bytes stream = frame("abc");
    // The stream has 7 bytes, 4 of header and 3 of payload. The counter has to stay 0 after bytes
    // 0 to 5 and become 1 after byte 6, and frame_completed turns true at the same step.
    for (std::size_t i = 0; i < stream.size(); ++i) {
        ASSERT_EQ(decoder.decode(&stream[i], 1), Step::need_more);
        EXPECT_EQ(f.statistics.receive.messages_queued.load(), i + 1 == stream.size() ? 1u : 0u)
            << "after byte " << i;
        EXPECT_EQ(decoder.frame_completed(), i + 1 == stream.size());
    }
}

// The decoder's side of the sink contract, seen by a sink that only records:
// one reserve per frame header (by the sink or by a run of it), one stage
// per whole frame, one publish per chunk, and room is asked for before any
// payload byte is written.
struct RecordingSink {
    // Gives out the same buffer each time and never reports a full queue, so the decoder's calls
    // can be counted without a ring behind them.
    ovra::SinkRoom reserve() {
        ++reserves;
        return ovra::SinkRoom{ovra::ReserveResult::slot_ready, room};
    }
    // Copies the payload at once, because the next frame is written into the same room.
    void stage(uint32_t length) { staged.emplace_back(room, room + length); }
    void publish() { ++publishes; }
    // The handle that the decoder uses for a run of frames. It forwards to the sink, so frames
    // taken through a run and frames taken directly end up in the same counts.
    struct Run {
        RecordingSink* sink;
        uint8_t* reserve() { return sink->reserve().payload; }
        void stage(uint32_t length) { sink->stage(length); }
    };
    Run begin_run() { return Run{this}; }
    // Nothing to hand back: the run keeps no state beyond the pointer to its sink.
    void end_run(const Run&) {}
    uint8_t room[ovra::kMaxPayloadBytes] = {};
    std::vector<Bytes> staged;
    int reserves = 0;
    int publishes = 0;
};

// One decoder gets two chunks. The first holds three whole frames in 7 + 4 + 6 = 17 bytes and ends
// on a frame boundary, so the second chunk begins with a new header, whose length of 1001 is
// refused.
TEST(FrameDecoder, CallsItsSinkOncePerFrameAndPublishesOncePerChunk) {
    RecordingSink sink;
    ovra::ReceiveStatistics statistics;
    ovra::FrameDecoder<RecordingSink> decoder(sink, statistics);
    const Bytes chunk = frame("abc") + frame("") + frame("de");
    EXPECT_EQ(decoder.decode(chunk.data(), chunk.size()), Step::need_more);
    EXPECT_EQ(sink.reserves, 3);
    // The empty frame is staged too, with length 0, and keeps its place between the other two.
    EXPECT_EQ(sink.staged, (std::vector<Bytes>{text("abc"), Bytes{}, text("de")}));
    EXPECT_EQ(sink.publishes, 1);
    const Bytes too_long = frame_header(1001);
    EXPECT_EQ(decoder.decode(too_long.data(), too_long.size()), Step::protocol_error);
    EXPECT_EQ(sink.reserves, 3) << "no room for a frame that is refused";
    EXPECT_EQ(sink.publishes, 2) << "what is staged is published even when the connection ends";
    // The refused header adds to protocol_errors and leaves this count at the three whole frames.
    EXPECT_EQ(statistics.frames_received.load(), 3u);
    EXPECT_EQ(statistics.protocol_errors.load(), 1u);
}

}  // namespace
