// The full-ring policy: what a frame that finds the ring full gets under each
// queue_full_policy, on a bare ring.
#include "endpoint/ring_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

#include "testing/ring_sink_fixture.h"
#include "testing/test_time.h"

namespace ovra {
namespace {

using SinkFixture = support::RingSinkFixture;

TEST(RingSink, CapacityOneHoldsOneMessage) {
    SinkFixture f(1, OVRA_QUEUE_FULL_DISCONNECT);
    EXPECT_EQ(f.push(1), ReserveResult::slot_ready);
    // The refused message counts both as a full-ring event and as dropped, while the single slot
    // keeps the first message.
    EXPECT_EQ(f.push(2), ReserveResult::queue_full);
    EXPECT_EQ(f.load(f.statistics.receive.queue_full_events), 1u);
    EXPECT_EQ(f.load(f.statistics.receive.messages_dropped), 1u);
    EXPECT_EQ(f.ring.depth(), 1u);
}

TEST(RingSink, FullRingUnderEachPolicy) {
    struct Case {
        uint32_t policy;
        ReserveResult result;
        // Messages the sink itself counts as dropped for each refused push.
        uint64_t dropped_by_policy;
    };
    const Case cases[] = {
        {OVRA_QUEUE_FULL_DROP, ReserveResult::drop_frame, 0},  // the decoder counts the drop
        {OVRA_QUEUE_FULL_DISCONNECT, ReserveResult::queue_full, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        SinkFixture f(3, c.policy);
        for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(f.push(i), ReserveResult::slot_ready);
        // Two refusals in a row show that each refused frame is an event of its own.
        EXPECT_EQ(f.push(3), c.result);
        EXPECT_EQ(f.push(4), c.result);
        EXPECT_EQ(f.load(f.statistics.receive.queue_full_events), 2u);
        // For two refused pushes this expects 2 * 0 = 0 under DROP and 2 * 1 = 2 under DISCONNECT.
        EXPECT_EQ(f.load(f.statistics.receive.messages_dropped), 2 * c.dropped_by_policy);
        EXPECT_EQ(f.load(f.statistics.receive.messages_queued), 3u);
        EXPECT_EQ(f.ring.depth(), 3u) << "the queued messages stay";
        // The oldest message is still first.
        uint64_t first = 99;
        // The pushed values run from 0 to 4, so a 0 at the front shows that no refusal displaced
        // the oldest message; 99 could not come from any push.
        std::memcpy(&first, f.ring.front_slot()->payload, 8);
        EXPECT_EQ(first, 0u);
    }
}

TEST(RingSink, BlockedReservationContinuesWhenTheConsumerReleases) {
    SinkFixture f(2, OVRA_QUEUE_FULL_BLOCK);
    ASSERT_EQ(f.push(0), ReserveResult::slot_ready);
    ASSERT_EQ(f.push(1), ReserveResult::slot_ready);
    // The push needs a thread of its own, because it returns only once this thread frees a slot or
    // stops the ring.
    auto blocked = std::async(std::launch::async, [&f] { return f.push(2); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    ASSERT_NE(f.ring.front_slot(), nullptr);
    // Releasing the front message frees the slot that the blocked push is waiting for.
    f.ring.release_slot();
    ASSERT_EQ(blocked.wait_for(support::scaled(std::chrono::milliseconds(5000))), std::future_status::ready);
    EXPECT_EQ(blocked.get(), ReserveResult::slot_ready);
    EXPECT_EQ(f.load(f.statistics.receive.queue_full_events), 1u) << "one per waiting episode";
    EXPECT_GT(f.load(f.statistics.receive.queue_full_wait_ns), 0u);
    EXPECT_EQ(f.load(f.statistics.receive.messages_dropped), 0u);
    // Two messages, less the released one, plus the one that had been blocked.
    EXPECT_EQ(f.ring.depth(), 2u);
}

TEST(RingSink, StopEndsABlockedReservation) {
    SinkFixture f(1, OVRA_QUEUE_FULL_BLOCK);
    ASSERT_EQ(f.push(0), ReserveResult::slot_ready);
    auto blocked = std::async(std::launch::async, [&f] { return f.push(1); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    // Taken before the stop, so the measured time includes the stop call itself.
    const auto stopped_at = support::Clock::now();
    f.stop();
    ASSERT_EQ(blocked.wait_for(support::scaled(std::chrono::milliseconds(5000))), std::future_status::ready);
    EXPECT_EQ(blocked.get(), ReserveResult::stopped);
    // Tighter than the 5000 ms wait above, which only establishes that the push returned at all.
    EXPECT_LT(support::elapsed_since(stopped_at), support::scaled(std::chrono::milliseconds(2000)));
    // Time spent blocked is recorded even when the wait ends without a slot.
    EXPECT_GT(f.load(f.statistics.receive.queue_full_wait_ns), 0u);
    // Only the first message is queued; the interrupted push left nothing behind.
    EXPECT_EQ(f.ring.depth(), 1u);
}

}  // namespace
}  // namespace ovra
