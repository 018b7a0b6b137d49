// The ring as a container: a bare ring with a test thread as producer and
// another as consumer, no endpoint or client around it.
#include "delivery/message_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <iostream>
#include <thread>

#include "testing/bare_ring.h"
#include "testing/test_time.h"
#include "testing/watchdog.h"

namespace ovra {
namespace {

using support::BareRing;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// With a sanitizer built in, the stream test sends a tenth of the messages. The run is then much
// slower, while the test's watchdog limit of 240 seconds is the same in both builds.
constexpr uint64_t kStreamMessages = 200000;
#else
constexpr uint64_t kStreamMessages = 2000000;
#endif

// Checks where slots lie in memory. The first must start on a 64-byte boundary and the next 1024
// bytes further on; as 1024 is a multiple of 64, the second is then aligned too.
TEST(MessageRing, SlotsAreCacheLinesAndIndicesStartAtZero) {
    BareRing f(5);
    EXPECT_EQ(f.ring.capacity(), 5u);
    EXPECT_EQ(f.ring.depth(), 0u);
    EXPECT_EQ(f.ring.front_slot(), nullptr);
    MessageSlot* first = f.ring.reserve_slot();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u) << "slots start on a cache line";
    // A message reaches the consumer in three steps: reserve_slot gives the memory, stage records
    // the length (0 here), and publish makes it visible. The second slot below is only reserved,
    // so front_slot still returns the first.
    f.ring.stage(first, 0);
    f.ring.publish();
    MessageSlot* second = f.ring.reserve_slot();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) - reinterpret_cast<std::uintptr_t>(first), 1024u);
    EXPECT_EQ(f.ring.front_slot(), first) << "the first message is read from slot 0";
}

// A real producer and a real consumer over millions of messages across the
// wrap, with lengths 0..8 and values in order; the consumer waits without a
// time limit, so a lost wake-up hangs it and the watchdog fails the run. On a
// full ring the producer sleeps in wait_for_free_slot, so both sides sleep
// and wake each other often.
TEST(MessageRing, ProducerAndConsumerThreadsKeepOrderAcrossTheWrap) {
    // A capacity of 7 against at least 200000 messages takes the stream round the ring thousands
    // of times.
    BareRing f(7);
    support::Watchdog watchdog("ring stream", std::chrono::seconds(240));
    std::thread producer([&f] {
        // A refused push waits for a free slot and then tries the same i again, so no value is
        // skipped. The pause after every 4096th message gives the consumer time to empty the ring
        // and fall asleep.
        for (uint64_t i = 0; i < kStreamMessages; ++i) {
            while (!f.push(i, static_cast<uint32_t>(i % 9))) ASSERT_NE(f.ring.wait_for_free_slot(), nullptr);
            if (i % 4096 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // let it sleep
        }
    });
    uint8_t buffer[OVRA_MAX_PAYLOAD_BYTES];
    for (uint64_t i = 0; i < kStreamMessages; ++i) {
        // 99 lies outside the lengths 0 to 8 that are sent, so a pop that left length unset would
        // fail the check below.
        uint32_t length = 99;
        ASSERT_EQ(f.pop(buffer, length, MessageRing::kWaitForever), OVRA_CLIENT_OK);
        const uint32_t expected_length = static_cast<uint32_t>(i % 9);
        ASSERT_EQ(length, expected_length);
        // Only the bytes that were sent are compared. Message 12 has length 12 % 9 = 3, so the
        // first three bytes of the value are checked; message 9 has length 0 and compares nothing.
        uint64_t expected = i;
        ASSERT_EQ(std::memcmp(buffer, &expected, length < 8 ? length : 8), 0) << "message " << i;
    }
    // The producer must have ended before the totals are read, or its last counter updates could
    // be missed.
    producer.join();
    EXPECT_EQ(f.load(f.statistics.receive.messages_queued), kStreamMessages);
    EXPECT_EQ(f.load(f.statistics.delivery.messages_delivered), kStreamMessages);
    EXPECT_EQ(f.load(f.statistics.receive.messages_dropped), 0u);
    EXPECT_EQ(f.ring.depth(), 0u);
}

// One message at a time: the producer publishes the next message only once
// the consumer has taken the last one, and every few rounds only once the
// consumer sleeps, so nearly every message needs a wake-up of a consumer
// that waits without a time limit; the signal comes after the producer has
// dropped ring_mutex, and a lost one hangs the consumer until the watchdog
// fails the run.
TEST(MessageRing, EveryMessageWakesAnUntimedSleeper) {
    constexpr uint64_t kRounds = 20000;
    BareRing f(4);
    support::Watchdog watchdog("one-by-one wake-ups", std::chrono::seconds(120));
    std::atomic<uint64_t> taken{0};
    std::thread producer([&] {
        for (uint64_t i = 0; i < kRounds; ++i) {
            while (taken.load(std::memory_order_acquire) != i) std::this_thread::yield();
            if (i % 3 == 0) {
                while (!f.ring.consumer_sleeping()) std::this_thread::yield();
            }
            ASSERT_TRUE(f.push(i));
        }
    });
    uint8_t buffer[16];
    for (uint64_t i = 0; i < kRounds; ++i) {
        uint32_t length = 0;
        ASSERT_EQ(f.pop(buffer, length, MessageRing::kWaitForever), OVRA_CLIENT_OK);
        uint64_t value = 0;
        std::memcpy(&value, buffer, 8);
        ASSERT_EQ(value, i);
        taken.store(i + 1, std::memory_order_release);
    }
    producer.join();
    EXPECT_EQ(f.ring.depth(), 0u);
}

// `count` messages, each `gap` after the last, from a producer thread that
// busy-waits so that the gaps stay short; the calling thread takes them with
// a limit on each wait, as a blocking read does.
void take_paced_stream(BareRing& f, uint64_t count, std::chrono::microseconds gap) {
    std::thread producer([&f, count, gap] {
        auto next = support::Clock::now();
        for (uint64_t i = 0; i < count; ++i) {
            next += gap;
            while (support::Clock::now() < next) {
            }
            while (!f.push(i)) std::this_thread::yield();
        }
    });
    uint8_t buffer[16];
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        ASSERT_EQ(f.pop(buffer, length, 1000), OVRA_CLIENT_OK) << "message " << i;
    }
    producer.join();
}

// Messages 50 us apart: the consumer finds most of them by re-testing the
// ring instead of sleeping for each one.
TEST(MessageRing, APacedStreamIsMostlyFoundWithoutASleep) {
    constexpr uint64_t kMessages = 2000;
    BareRing f(64);
    ASSERT_NO_FATAL_FAILURE(take_paced_stream(f, kMessages, std::chrono::microseconds(50)));
    const uint64_t sleeps = f.ring.consumer_sleeps();
    std::cout << "[ measure  ] " << kMessages << " messages 50 us apart took " << sleeps << " sleeps and "
              << f.ring.consumer_retries() << " re-testing waits\n";
    EXPECT_LT(sleeps, kMessages / 2) << "the consumer slept for most messages";
}

// Once a wait has run out, the ring counts as idle: the next waits sleep at
// once, whatever gaps came before, and a stop still ends them. (A paced
// stream makes the consumer re-test the ring first; on a loaded machine the
// gaps it sees can all be long, so the stream is repeated until it has.)
TEST(MessageRing, AnIdleRingIsNeverReTested) {
    BareRing f(64);
    for (int stream = 0; stream < 5 && f.ring.consumer_retries() == 0; ++stream) {
        ASSERT_NO_FATAL_FAILURE(take_paced_stream(f, 500, std::chrono::microseconds(50)));
    }
    ASSERT_GT(f.ring.consumer_retries(), 0u) << "the streams made the consumer re-test the ring";

    EXPECT_FALSE(f.ring.wait_for_message(20)) << "the first idle wait runs out";
    const uint64_t retries = f.ring.consumer_retries();
    const uint64_t sleeps = f.ring.consumer_sleeps();
    constexpr uint64_t kIdleWaits = 20;
    for (uint64_t i = 0; i < kIdleWaits; ++i) EXPECT_FALSE(f.ring.wait_for_message(2));
    EXPECT_EQ(f.ring.consumer_retries(), retries) << "an idle wait re-tested the ring";
    EXPECT_EQ(f.ring.consumer_sleeps(), sleeps + kIdleWaits) << "an idle wait did not sleep";

    auto reader =
        std::async(std::launch::async, [&f] { return f.ring.wait_for_message(MessageRing::kWaitForever); });
    ASSERT_TRUE(support::wait_until([&f] { return f.ring.consumer_sleeping(); },
                                    support::scaled(support::milliseconds(5000))));
    f.stop();
    ASSERT_EQ(reader.wait_for(support::scaled(support::milliseconds(5000))), std::future_status::ready);
    EXPECT_FALSE(reader.get());
}

TEST(MessageRing, CapacityOneHoldsOneMessage) {
    BareRing f(1);
    // The refused second push must leave both the depth and messages_queued at 1.
    EXPECT_TRUE(f.push(1));
    EXPECT_FALSE(f.push(2));
    EXPECT_EQ(f.ring.depth(), 1u);
    EXPECT_EQ(f.load(f.statistics.receive.messages_queued), 1u);
    EXPECT_EQ(f.load(f.statistics.receive.queue_full_events), 0u)
        << "the full-ring policy counts, not the ring";
}

// A full reserve publishes what is staged first, so a consumer can drain it.
TEST(MessageRing, FullReservePublishesTheStagedMessages) {
    BareRing f(2);
    for (uint32_t i = 0; i < 2; ++i) {
        MessageSlot* slot = f.ring.reserve_slot();
        ASSERT_NE(slot, nullptr);
        f.ring.stage(slot, i);
    }
    EXPECT_EQ(f.ring.depth(), 0u) << "staged, not yet published";
    // No call to publish is made in this test. The third reserve finds both slots taken and
    // returns null, yet it moves the depth from 0 to 2.
    EXPECT_EQ(f.ring.reserve_slot(), nullptr);
    EXPECT_EQ(f.ring.depth(), 2u);
    EXPECT_EQ(f.load(f.statistics.receive.messages_queued), 2u);
}

TEST(MessageRing, WaitForFreeSlotContinuesWhenTheConsumerReleases) {
    BareRing f(2);
    ASSERT_TRUE(f.push(0));
    ASSERT_TRUE(f.push(1));
    // The wait runs on a second thread in the producer's place, while the test thread acts as the
    // consumer and frees a slot.
    auto blocked = std::async(std::launch::async, [&f] { return f.ring.wait_for_free_slot(); });
    // A timeout here means the call is still blocked. The 30 ms need no scaling: on a slow machine
    // the wait is just as surely unfinished.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    ASSERT_NE(f.ring.front_slot(), nullptr);
    f.ring.release_slot();
    ASSERT_EQ(blocked.wait_for(support::scaled(std::chrono::milliseconds(5000))), std::future_status::ready);
    EXPECT_NE(blocked.get(), nullptr);
    EXPECT_GT(f.load(f.statistics.receive.queue_full_wait_ns), 0u);
    // Two messages went in and one was released. The slot that the wait returned is only reserved,
    // so it does not count.
    EXPECT_EQ(f.ring.depth(), 1u);
}

TEST(MessageRing, StopEndsAWaitForAFreeSlot) {
    BareRing f(1);
    ASSERT_TRUE(f.push(0));
    auto blocked = std::async(std::launch::async, [&f] { return f.ring.wait_for_free_slot(); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    const auto stopped_at = support::Clock::now();
    f.stop();
    ASSERT_EQ(blocked.wait_for(support::scaled(std::chrono::milliseconds(5000))), std::future_status::ready);
    // Null tells the producer that the wait ended by a stop and not by a free slot. The queued
    // message stays in the ring, so the depth below is still 1.
    EXPECT_EQ(blocked.get(), nullptr);
    EXPECT_LT(support::elapsed_since(stopped_at), support::scaled(std::chrono::milliseconds(2000)));
    EXPECT_GT(f.load(f.statistics.receive.queue_full_wait_ns), 0u);
    EXPECT_EQ(f.ring.depth(), 1u);
}

// `count` messages from a producer thread that waits for room whenever the
// ring is full, as the blocking policy does, taken in order by the calling
// thread `gap` apart: busy-waiting to a schedule (Pace::spin), or sleeping
// `gap` before each (Pace::sleep). Returns the producer's waits.
enum class Pace { spin, sleep };
uint64_t take_behind_a_full_ring(BareRing& f, uint64_t count, std::chrono::microseconds gap, Pace pace) {
    uint64_t waits = 0;
    std::thread producer([&f, &waits, count] {
        for (uint64_t i = 0; i < count; ++i) {
            while (!f.push(i)) {
                ++waits;
                ASSERT_NE(f.ring.wait_for_free_slot(), nullptr);
            }
        }
    });
    uint8_t buffer[16];
    auto next = support::Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        if (pace == Pace::sleep) {
            std::this_thread::sleep_for(gap);
        } else {
            next += gap;
            while (support::Clock::now() < next) {
            }
        }
        uint32_t length = 0;
        uint64_t value = 0;
        EXPECT_EQ(f.pop(buffer, length, MessageRing::kWaitForever), OVRA_CLIENT_OK);
        std::memcpy(&value, buffer, 8);
        EXPECT_EQ(value, i);
    }
    producer.join();
    return waits;
}

// A consumer that keeps up but is a little slower than the producer keeps
// the ring full. Once the producer's waits for room have been short, it
// re-tests the ring until a run of slots is free rather than going on at the
// first free slot, which would make it wait again for nearly every message.
// (Whether a wait re-tests or sleeps also depends on whether the consumer
// runs at all meanwhile, so the stream is repeated until one wait has
// re-tested, for a loaded machine.)
TEST(MessageRing, AProducerBehindABusyConsumerWaitsForARunOfFreeSlots) {
    constexpr uint64_t kCapacity = 256;  // runs of 16 slots
    constexpr uint64_t kMessages = 40000;
    BareRing f(kCapacity);
    support::Watchdog watchdog("full ring stream", std::chrono::seconds(240));
    for (int stream = 0; stream < 5 && f.ring.producer_retries() == 0; ++stream) {
        const uint64_t waits =
            take_behind_a_full_ring(f, kMessages, std::chrono::microseconds(5), Pace::spin);
        std::cout << "[ measure  ] " << kMessages << " messages through a full ring: " << waits << " waits; "
                  << f.ring.producer_retries() << " re-testing and " << f.ring.producer_sleeps()
                  << " sleeps so far\n";
        EXPECT_LT(waits, kMessages / 4) << "the producer went on before a run of slots was free";
    }
    EXPECT_GT(f.ring.producer_retries(), 0u) << "no wait re-tested the ring";
}

// A consumer that takes a message every few milliseconds: the producer's
// waits are long, so it sleeps through every one of them at once and never
// re-tests the ring.
TEST(MessageRing, AProducerBehindASlowConsumerOnlySleeps) {
    BareRing f(4);
    const uint64_t waits = take_behind_a_full_ring(f, 24, std::chrono::milliseconds(3), Pace::sleep);
    ASSERT_GT(waits, 0u);
    EXPECT_EQ(f.ring.producer_retries(), 0u) << "a wait for a slow consumer re-tested the ring";
    EXPECT_GT(f.ring.producer_sleeps(), 0u);
}

// A stop issued while the consumer is about to sleep without a time limit is
// never lost: repeated many times to hit the window between test and sleep.
TEST(MessageRing, StopAlwaysWakesAnUntimedRead) {
    support::Watchdog watchdog("untimed read after stop", std::chrono::seconds(120));
    // The rounds take turns at three timings: a yield before the stop, a sleep of 1 to 298
    // microseconds, and a stop at once. Each round has its own ring, so each stop meets one that
    // has not been stopped before.
    for (int round = 0; round < 300; ++round) {
        BareRing f(4);
        auto reader = std::async(std::launch::async, [&f] {
            uint8_t buffer[16];
            uint32_t length = 0;
            return f.pop(buffer, length, MessageRing::kWaitForever);
        });
        if (round % 3 == 0) std::this_thread::yield();
        if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(round));
        f.stop();
        ASSERT_EQ(reader.get(), OVRA_CLIENT_STOPPED);
    }
}

TEST(MessageRing, WrapsBackToSlotZero) {
    BareRing f(3);
    // Reserving without staging does not advance the ring, so the first push below fills this same
    // slot and its address can serve as the reference for slot 0.
    MessageSlot* slot_zero = f.ring.reserve_slot();
    // There is one slot more than the capacity: with capacity 3, four rounds of push and release
    // use slots 0 to 3, and the next reservation is back at slot 0.
    const uint64_t slot_count = f.ring.capacity() + 1;
    for (uint64_t i = 0; i < slot_count; ++i) {
        ASSERT_TRUE(f.push(i, 0));
        MessageSlot* slot = f.ring.front_slot();
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->length, 0u) << "a zero-length message occupies a slot";
        f.ring.release_slot();
    }
    EXPECT_EQ(f.ring.depth(), 0u);
    EXPECT_EQ(f.ring.reserve_slot(), slot_zero);
}

TEST(MessageRing, UncommittedReservationLeavesNoTrace) {
    BareRing f(3);
    // The slot is neither staged nor published, so the depth stays 0 and the next reservation
    // returns the same address.
    MessageSlot* abandoned = f.ring.reserve_slot();
    ASSERT_NE(abandoned, nullptr);
    EXPECT_EQ(f.ring.depth(), 0u);
    EXPECT_EQ(f.ring.reserve_slot(), abandoned) << "the next frame reuses the slot";
}

TEST(MessageRing, ResetCountsLeftoversAsDropped) {
    BareRing f(10);
    MessageSlot* slot_zero = f.ring.reserve_slot();
    // Nine messages go in and two are released, which leaves 9 - 2 = 7 for the reset to count as
    // dropped.
    for (uint64_t i = 0; i < 9; ++i) ASSERT_TRUE(f.push(i));
    for (int i = 0; i < 2; ++i) f.ring.release_slot();
    f.ring.reset_ring();
    EXPECT_EQ(f.load(f.statistics.receive.messages_dropped), 7u);
    EXPECT_EQ(f.ring.depth(), 0u);
    EXPECT_EQ(f.load(f.statistics.receive.messages_queued), 9u) << "nothing is set back";
    // A reset also takes the ring back to its start, although nine slots had been used by then.
    EXPECT_EQ(f.ring.reserve_slot(), slot_zero);
    f.ring.reset_ring();
    EXPECT_EQ(f.load(f.statistics.receive.messages_dropped), 7u) << "an empty ring adds nothing";
}

}  // namespace
}  // namespace ovra
