/*
 * Checks the message ring from both sides: push reserves and commits a slot, and the consumer side
 * is either front_slot with release_slot or the public read call. RingFixture marks the client as
 * running, so a blocked reservation or an untimed read waits until space, a message or a stop
 * arrives. The counters from stats() are compared with the return values, so a message that is
 * refused, delivered or left over has to show up in the right total. Tests in which a thread may
 * sleep bound the wait with a future or a watchdog, which turns a lost wake-up into a failure.
 */
#include "message_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "ring_test_support.h"

namespace ovra {
namespace {

using test::RingFixture;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// An eighth of this count is 25000, so even the shorter stream goes round the eight-slot ring of
// the streaming test thousands of times.
constexpr uint64_t kStreamMessages = 200000;
#else
constexpr uint64_t kStreamMessages = 2000000;
#endif

TEST(MessageRing, SlotsAreCacheLinesAndIndicesStartAtZero) {
    RingFixture f(5);
    MessageRing& ring = f.endpoint().ring;
    // The ring has one slot more than its capacity. Equal indices can then mean empty: with
    // capacity 5, a full ring has its read index at 0 and its write index at 5.
    EXPECT_EQ(ring.slot_count, 6u);
    EXPECT_EQ(ring.capacity, 5u);
    // Subtracting the addresses as integers gives the stride in bytes, including any padding
    // between neighbouring slots.
    EXPECT_EQ(
        reinterpret_cast<std::uintptr_t>(&ring.slots[1]) - reinterpret_cast<std::uintptr_t>(&ring.slots[0]),
        1024u);
    EXPECT_EQ(ring.read_index.load(), 0u);
    EXPECT_EQ(ring.write_index.load(), 0u);
    EXPECT_EQ(front_slot(f.endpoint()), nullptr);
}

// A real producer and a real consumer over millions of messages across the
// wrap, with lengths 0..8 and values in order; the consumer waits without a
// time limit, so a lost wake-up hangs it and the watchdog fails the run.
TEST(MessageRing, ProducerAndConsumerThreadsKeepOrderAcrossTheWrap) {
    // The blocking policy makes the producer wait when the ring is full; under a dropping policy
    // the delivered count below could fall short.
    RingFixture f(7, OVRA_QUEUE_FULL_BLOCK);
    test::Watchdog watchdog("ring stream", std::chrono::seconds(240));
    std::thread producer([&f] {
        for (uint64_t i = 0; i < kStreamMessages; ++i) {
            // Lengths cycle through 0 to 8 while the ring has 8 slots. As 9 and 8 share no factor,
            // each slot in turn carries each length.
            ASSERT_EQ(f.push(i, static_cast<uint32_t>(i % 9)), ReserveResult::slot_ready);
            if (i % 4096 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // let it sleep
        }
    });
    uint8_t buffer[OVRA_MAX_PAYLOAD_BYTES];
    for (uint64_t i = 0; i < kStreamMessages; ++i) {
        // 99 lies outside the lengths sent, so a read that succeeds without setting the length is
        // caught.
        uint32_t length = 99;
        ASSERT_EQ(
            ovra_client_read(f.handle.get(), 0, buffer, sizeof(buffer), &length, OVRA_CLIENT_WAIT_FOREVER),
            OVRA_CLIENT_OK);
        const uint32_t expected_length = static_cast<uint32_t>(i % 9);
        ASSERT_EQ(length, expected_length);
        uint64_t expected = i;
        // Compares just the leading bytes that push copied. Message 10 has length 1, so one byte
        // is checked; at length 0 the comparison passes and the length check alone counts.
        ASSERT_EQ(std::memcmp(buffer, &expected, length < 8 ? length : 8), 0) << "message " << i;
    }
    producer.join();
    const ovra_client_stats s = f.stats();
    EXPECT_EQ(s.messages_queued, kStreamMessages);
    EXPECT_EQ(s.messages_delivered, kStreamMessages);
    EXPECT_EQ(s.messages_dropped, 0u);
    EXPECT_EQ(s.queue_depth_messages, 0u);
}

TEST(MessageRing, CapacityOneHoldsOneMessage) {
    RingFixture f(1, OVRA_QUEUE_FULL_DISCONNECT);
    EXPECT_EQ(f.endpoint().ring.slot_count, 2u);
    EXPECT_EQ(f.push(1), ReserveResult::slot_ready);
    // The second push finds the one usable slot taken. Under the disconnect policy the ring itself
    // counts the loss, so one refusal raises both counters below.
    EXPECT_EQ(f.push(2), ReserveResult::queue_full);
    const ovra_client_stats s = f.stats();
    EXPECT_EQ(s.queue_full_events, 1u);
    EXPECT_EQ(s.messages_dropped, 1u);
    EXPECT_EQ(s.queue_depth_messages, 1u);
}

TEST(MessageRing, FullRingUnderEachPolicy) {
    struct Case {
        uint32_t policy;
        ReserveResult result;
        // Drops the ring adds to messages_dropped for one refused push; two pushes are refused, so
        // the expected total is twice this value.
        uint64_t dropped_by_ring;
    };
    const Case cases[] = {
        {OVRA_QUEUE_FULL_DROP, ReserveResult::drop_frame, 0},  // the decoder counts the drop
        {OVRA_QUEUE_FULL_DISCONNECT, ReserveResult::queue_full, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        RingFixture f(3, c.policy);
        for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(f.push(i), ReserveResult::slot_ready);
        EXPECT_EQ(f.push(3), c.result);
        EXPECT_EQ(f.push(4), c.result);
        const ovra_client_stats s = f.stats();
        EXPECT_EQ(s.queue_full_events, 2u);
        EXPECT_EQ(s.messages_dropped, 2 * c.dropped_by_ring);
        EXPECT_EQ(s.messages_queued, 3u);
        EXPECT_EQ(s.queue_depth_messages, 3u) << "the queued messages stay";
        // The oldest message is still first.
        uint64_t first = 99;
        // Value 0 at the front shows that the refused values 3 and 4 overwrote nothing.
        std::memcpy(&first, front_slot(f.endpoint())->payload, 8);
        EXPECT_EQ(first, 0u);
    }
}

TEST(MessageRing, BlockedReservationContinuesWhenTheConsumerReleases) {
    RingFixture f(2, OVRA_QUEUE_FULL_BLOCK);
    ASSERT_EQ(f.push(0), ReserveResult::slot_ready);
    ASSERT_EQ(f.push(1), ReserveResult::slot_ready);
    // The push needs its own thread because it sleeps inside reserve_slot until this thread frees
    // a slot.
    auto blocked = std::async(std::launch::async, [&f] { return f.push(2); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    ASSERT_NE(front_slot(f.endpoint()), nullptr);
    // The release has to free the slot and also wake the sleeping producer, as the test makes no
    // separate wake call.
    release_slot(f.endpoint());
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), ReserveResult::slot_ready);
    const ovra_client_stats s = f.stats();
    EXPECT_EQ(s.queue_full_events, 1u) << "one per waiting episode";
    EXPECT_GT(s.queue_full_wait_ns, 0u);
    EXPECT_EQ(s.messages_dropped, 0u);
    // Three messages were committed and one released, which leaves two.
    EXPECT_EQ(s.queue_depth_messages, 2u);
}

TEST(MessageRing, StopEndsABlockedReservation) {
    RingFixture f(1, OVRA_QUEUE_FULL_BLOCK);
    ASSERT_EQ(f.push(0), ReserveResult::slot_ready);
    auto blocked = std::async(std::launch::async, [&f] { return f.push(1); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    const auto stopped_at = Clock::now();
    // stop() clears the running flag before it wakes the sleepers, so the woken reservation finds
    // the flag cleared and gives up.
    f.stop();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), ReserveResult::stopped);
    EXPECT_LT(test::elapsed_ms(stopped_at), 2000 * test::time_scale());
    EXPECT_GT(f.stats().queue_full_wait_ns, 0u);
    // The interrupted push committed nothing, so message 0 is still the one queued.
    EXPECT_EQ(f.stats().queue_depth_messages, 1u);
}

// A stop issued while the consumer is about to sleep without a time limit is
// never lost: repeated many times to hit the window between test and sleep.
TEST(MessageRing, StopAlwaysWakesAnUntimedRead) {
    test::Watchdog watchdog("untimed read after stop", std::chrono::seconds(120));
    for (int round = 0; round < 300; ++round) {
        RingFixture f(4);
        auto reader = std::async(std::launch::async, [&f] {
            uint8_t buffer[16];
            uint32_t length = 0;
            return ovra_client_read(f.handle.get(), 0, buffer, sizeof(buffer), &length,
                                    OVRA_CLIENT_WAIT_FOREVER);
        });
        // Varies the moment of the stop: a third of the rounds yield first, a third sleep 1 to 298
        // microseconds, and the rest stop at once.
        if (round % 3 == 0) std::this_thread::yield();
        if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(round));
        f.stop();
        ASSERT_EQ(reader.get(), OVRA_CLIENT_STOPPED);
    }
}

TEST(MessageRing, WrapsBackToSlotZero) {
    RingFixture f(3);
    MessageRing& ring = f.endpoint().ring;
    // Each message is released before the next push, so the ring stays far from full while both
    // indices step through 1, 2, 3 and back to 0.
    for (uint64_t i = 0; i < ring.slot_count; ++i) {
        ASSERT_EQ(f.push(i, 0), ReserveResult::slot_ready);
        MessageSlot* slot = front_slot(f.endpoint());
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->length, 0u) << "a zero-length message occupies a slot";
        release_slot(f.endpoint());
    }
    EXPECT_EQ(ring.read_index.load(), 0u);
    EXPECT_EQ(ring.write_index.load(), 0u);
    EXPECT_EQ(reserve_slot(f.endpoint()).slot, &ring.slots[0]);
}

TEST(MessageRing, UncommittedReservationLeavesNoTrace) {
    RingFixture f(3);
    const Reservation abandoned = reserve_slot(f.endpoint());
    ASSERT_EQ(abandoned.result, ReserveResult::slot_ready);
    // Reserving does not publish anything; the write index moves on commit. A frame given up
    // halfway therefore needs no undo.
    EXPECT_EQ(ring_depth(f.endpoint()), 0u);
    EXPECT_EQ(reserve_slot(f.endpoint()).slot, abandoned.slot) << "the next frame reuses the slot";
}

TEST(MessageRing, ResetCountsLeftoversAsDropped) {
    RingFixture f(10);
    for (uint64_t i = 0; i < 9; ++i) ASSERT_EQ(f.push(i), ReserveResult::slot_ready);
    for (int i = 0; i < 2; ++i) release_slot(f.endpoint());
    reset_ring(f.endpoint());
    const ovra_client_stats s = f.stats();
    // Nine pushed less two released leaves seven for the reset to count.
    EXPECT_EQ(s.messages_dropped, 7u);
    EXPECT_EQ(s.queue_depth_messages, 0u);
    EXPECT_EQ(s.messages_queued, 9u) << "nothing is set back";
    // Without the reset the next reservation would be slot 9, so slot 0 shows that the write index
    // went back to the start.
    EXPECT_EQ(reserve_slot(f.endpoint()).slot, &f.endpoint().ring.slots[0]);
    reset_ring(f.endpoint());
    EXPECT_EQ(f.stats().messages_dropped, 7u) << "an empty ring adds nothing";
}

}  // namespace
}  // namespace ovra
