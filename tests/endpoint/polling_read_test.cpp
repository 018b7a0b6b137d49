#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "client/client.h"
#include "testing/bare_endpoint.h"
#include "testing/client_fixture.h"
#include "testing/deadline.h"
#include "testing/test_time.h"

namespace ovra {
namespace {

using RingFixture = support::BareEndpoint;
using support::Clock;

// The default limit of 0 makes a read on an empty ring return at once, so tests that do not care
// about waiting cannot hang.
ovra_result read(RingFixture& f, uint8_t* buffer, uint32_t size, uint32_t& length, uint32_t timeout_ms = 0) {
    return f.read(buffer, size, length, timeout_ms);
}

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

TEST(PollingRead, AMessageIsNeverSplitOrLost) {
    RingFixture f(4);
    // The value is stored low byte first: of the five bytes, 0x05 lands at index 0 and 0x01 at
    // index 4, as the last read checks.
    ASSERT_TRUE(f.push(0x0102030405ull, 5));
    uint8_t buffer[8] = {};
    // 77 matches no expected length. It is set again before each refused read, since a 5 left over
    // from the previous call would hide a read that reports nothing.
    uint32_t length = 77;

    // Four bytes are one short of the message. The refusal still reports the needed length, 5, so
    // a caller can come back with a larger buffer.
    EXPECT_EQ(read(f, buffer, 4, length), OVRA_CLIENT_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(buffer[0], 0) << "nothing copied";
    length = 77;
    // A size of 8 passes the size check, so here the null pointer is what gets refused; with size
    // 0 below, the size check fails first.
    EXPECT_EQ(read(f, nullptr, 8, length), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(length, 5u);
    length = 77;
    EXPECT_EQ(read(f, nullptr, 0, length), OVRA_CLIENT_BUFFER_TOO_SMALL) << "the size check comes first";
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(f.stats().messages_delivered, 0u);

    EXPECT_EQ(read(f, buffer, 5, length), OVRA_CLIENT_OK) << "a buffer exactly as long suffices";
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(buffer[0], 0x05);
    EXPECT_EQ(buffer[4], 0x01);
    EXPECT_EQ(f.stats().messages_delivered, 1u);
}

TEST(PollingRead, EmptyMessageNeedsNoBuffer) {
    RingFixture f(4);
    ASSERT_TRUE(f.push(0, 0));
    uint32_t length = 77;
    // OK with length 0 is what tells an empty message from an empty ring, which would answer
    // TIMEOUT.
    EXPECT_EQ(read(f, nullptr, 0, length), OVRA_CLIENT_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(f.stats().messages_delivered, 1u);
}

// The checks of ovra_client_read before it reaches the ring, on a client that
// holds a message.
TEST(PollingRead, ArgumentChecksInTheirOrder) {
    support::TestConfig config = support::TestConfig::with_defaults(1);
    support::TestClient client(config);
    ASSERT_TRUE(client.valid());
    EndpointChannel& endpoint = client.endpoint();
    // This thread plays the producer, which works because the client is never started. The payload
    // stays unset: every read below is refused before it could copy anything.
    MessageSlot* slot = endpoint.ring.reserve_slot();
    ASSERT_NE(slot, nullptr);
    endpoint.ring.stage(slot, 8);
    endpoint.ring.publish();
    uint8_t buffer[16];
    uint32_t length = 77;
    EXPECT_EQ(ovra_client_read(nullptr, 0, buffer, 16, &length, 0), OVRA_CLIENT_INVALID_ARGUMENT);
    // A handle that exists but holds a null pointer is refused just like a null handle.
    ovra_client empty{nullptr};
    EXPECT_EQ(ovra_client_read(&empty, 0, buffer, 16, &length, 0), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_client_read(client.get(), 5, buffer, 16, &length, 0), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_client_read(client.get(), 0, buffer, 16, nullptr, 0), OVRA_CLIENT_INVALID_ARGUMENT);
    // Unlike the refusals made at the ring, which report the message's length, these leave the
    // caller's variable alone.
    EXPECT_EQ(length, 77u) << "untouched";
    EXPECT_EQ(client.stats(0).messages_delivered, 0u) << "no message consumed";
    EXPECT_EQ(client.stats(0).queue_depth_messages, 1u);
}

void ignore_message(void*, uint32_t, const uint8_t*, uint32_t) {}

TEST(PollingRead, CallbackClientRefusesWhateverTheArguments) {
    support::TestConfig config = support::TestConfig::with_defaults(1);
    // Setting a callback is what puts the client in the other delivery mode; the function's empty
    // body does not matter.
    config.config().on_message = ignore_message;
    support::TestClient client(config);
    ovra_client* handle = client.get();
    ASSERT_NE(handle, nullptr);
    uint8_t buffer[16];
    uint32_t length = 0;
    EXPECT_EQ(ovra_client_read(handle, 0, buffer, 16, &length, 0), OVRA_CLIENT_WRONG_DELIVERY_MODE);
    // An unknown id or a null length would give INVALID_ARGUMENT on a polling client, so these
    // calls show that the mode is checked before both.
    EXPECT_EQ(ovra_client_read(handle, 9, buffer, 16, &length, 0), OVRA_CLIENT_WRONG_DELIVERY_MODE);
    EXPECT_EQ(ovra_client_read(handle, 9, nullptr, 0, nullptr, 0), OVRA_CLIENT_WRONG_DELIVERY_MODE);
}

TEST(PollingRead, TimeoutsAndStoppedRing) {
    RingFixture f(4);
    uint8_t buffer[16];
    uint32_t length = 0;
    EXPECT_EQ(read(f, buffer, 16, length, 0), OVRA_CLIENT_TIMEOUT);

    const auto started = Clock::now();
    EXPECT_EQ(read(f, buffer, 16, length, 200), OVRA_CLIENT_TIMEOUT);
    const double waited = elapsed_ms(started);
    // The lower bound tolerates a wait that ends up to 50 ms early; the upper one is scaled and
    // only catches a read that overshoots grossly.
    EXPECT_GE(waited, 150.0);
    EXPECT_LT(waited, 5000.0 * support::time_scale());

    // A never-started client answers at once, whatever the limit.
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(1);
    ovra::support::TestClient idle(builder);
    EXPECT_EQ(ovra_client_read(idle.get(), 0, buffer, 16, &length, OVRA_CLIENT_WAIT_FOREVER),
              OVRA_CLIENT_STOPPED);
}

TEST(PollingRead, AMessageCommittedDuringTheWaitIsReturned) {
    RingFixture f(4);
    std::thread producer([&f] {
        // The pause makes it likely that the reader is already waiting when the message arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        f.push(42);
    });
    uint8_t buffer[16];
    uint32_t length = 0;
    // A non-fatal check matters here: returning early would destroy a thread that is still
    // joinable, which terminates the process.
    EXPECT_EQ(read(f, buffer, 16, length, 2000), OVRA_CLIENT_OK);
    EXPECT_EQ(buffer[0], 42);
    producer.join();
}

TEST(PollingRead, AfterAStopTheRemainingMessagesComeOutInOrder) {
    RingFixture f(8);
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(f.push(i));
    f.stop();
    uint8_t buffer[16];
    uint32_t length = 0;
    for (uint8_t i = 1; i <= 3; ++i) {
        // An unlimited wait is fine after the stop, because queued messages are handed out before
        // STOPPED is reported.
        ASSERT_EQ(read(f, buffer, 16, length, OVRA_CLIENT_WAIT_FOREVER), OVRA_CLIENT_OK);
        EXPECT_EQ(buffer[0], i);
    }
    EXPECT_EQ(read(f, buffer, 16, length, OVRA_CLIENT_WAIT_FOREVER), OVRA_CLIENT_STOPPED);
}

// While the producer may still store messages (the stop has cleared the
// running flag but not yet joined the worker), an empty ring is not final:
// reads answer TIMEOUT, and an untimed read waits for a message or for the
// end of receiving. STOPPED comes only after that end.
TEST(PollingRead, StoppedOnlyOnceReceivingHasEnded) {
    RingFixture f(8);
    f.endpoint.ring.begin_receiving();
    f.stop();
    uint8_t buffer[16];
    uint32_t length = 0;
    EXPECT_EQ(read(f, buffer, 16, length, 0), OVRA_CLIENT_TIMEOUT);
    EXPECT_EQ(read(f, buffer, 16, length, 20), OVRA_CLIENT_TIMEOUT);

    auto untimed = std::async(std::launch::async, [&f] {
        uint8_t message[16];
        uint32_t size = 0;
        const ovra_result first = read(f, message, 16, size, OVRA_CLIENT_WAIT_FOREVER);
        return std::make_pair(first, message[0]);
    });
    EXPECT_EQ(untimed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "an untimed read ended before receiving did";
    ASSERT_TRUE(f.push(9));  // the rest of the producer's chunk
    const auto got = ovra::support::get_within(untimed, support::scaled(std::chrono::milliseconds(3000)),
                                               "the untimed read returning the message committed during it");
    EXPECT_EQ(got.first, OVRA_CLIENT_OK);
    EXPECT_EQ(got.second, 9);

    auto last = std::async(std::launch::async, [&f] {
        uint8_t message[16];
        uint32_t size = 0;
        return read(f, message, 16, size, OVRA_CLIENT_WAIT_FOREVER);
    });
    EXPECT_EQ(last.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    f.endpoint.ring.end_receiving();
    EXPECT_EQ(ovra::support::get_within(last, support::scaled(std::chrono::milliseconds(3000)),
                                        "the end of receiving waking the untimed read"),
              OVRA_CLIENT_STOPPED);
    EXPECT_EQ(read(f, buffer, 16, length, 0), OVRA_CLIENT_STOPPED);
}

// A reader's limit also bounds its wait for the turn: behind a reader that
// waits without a limit, 0 answers TIMEOUT at once and a finite limit after
// about that long.
TEST(PollingRead, ALimitBoundsTheWaitForTheTurn) {
    RingFixture f(4);
    auto holder = std::async(std::launch::async, [&f] {
        uint8_t buffer[16];
        uint32_t length = 0;
        return read(f, buffer, 16, length, OVRA_CLIENT_WAIT_FOREVER);
    });
    const auto deadline = Clock::now() + support::scaled(std::chrono::milliseconds(3000));
    while (!f.endpoint.ring.consumer_sleeping() && Clock::now() < deadline) std::this_thread::yield();
    // The holder must own the turn before anyone queues behind it. Otherwise a later reader could
    // take the turn itself and time out on the empty ring, which would prove nothing about waiting
    // for the turn.
    ASSERT_TRUE(f.endpoint.ring.consumer_sleeping());
    for (const uint32_t limit_ms : {0u, 100u}) {
        const auto started = Clock::now();
        auto behind = std::async(std::launch::async, [&f, limit_ms] {
            uint8_t buffer[16];
            uint32_t length = 0;
            return read(f, buffer, 16, length, limit_ms);
        });
        const bool returned =
            behind.wait_for(support::scaled(std::chrono::milliseconds(3000))) == std::future_status::ready;
        EXPECT_TRUE(returned) << "waited for the turn beyond the limit of " << limit_ms << " ms";
        if (!returned) break;  // the stop below lets it finish
        EXPECT_EQ(behind.get(), OVRA_CLIENT_TIMEOUT);
        // The subtraction is done in double, so a limit of 0 gives -20 and passes trivially
        // instead of wrapping around; a limit of 100 requires at least 80 ms.
        EXPECT_GE(elapsed_ms(started), limit_ms - 20.0);
    }
    f.stop();
    EXPECT_EQ(holder.get(), OVRA_CLIENT_STOPPED);
}

TEST(PollingRead, ReadersOfOneEndpointTakeTurns) {
    RingFixture f(4);
    const auto started = Clock::now();
    // Both readers measure from the same captured start, so their end times can be compared
    // directly.
    auto timed_read = [&f, started] {
        uint8_t buffer[16];
        uint32_t length = 0;
        const ovra_result result = read(f, buffer, 16, length, 200);
        return std::make_pair(result, elapsed_ms(started));
    };
    auto first = std::async(std::launch::async, timed_read);
    auto second = std::async(std::launch::async, timed_read);
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a.first, OVRA_CLIENT_TIMEOUT);
    EXPECT_EQ(b.first, OVRA_CLIENT_TIMEOUT);
    // Each limit only begins once the reader holds the endpoint.
    const double later = a.second > b.second ? a.second : b.second;
    // Two waits of 200 ms one after the other end near 400 ms, overlapping ones near 200 ms, so
    // 350 tells them apart with 50 ms to spare.
    EXPECT_GE(later, 350.0);
}

// Readers of one endpoint in every way at once (spinning with a limit of 0,
// with a short limit, without a limit) while a producer streams numbered
// messages: each message reaches exactly one reader, and each reader sees
// its messages in order. The last reader keeps a lease and takes queued
// messages without the turn lock, so this also checks that a lease is
// revoked before anyone else reads (two readers in the ring at once would
// deliver a message twice or skip one; the thread sanitizer run sees the
// slot copies race).
TEST(PollingRead, ReadersInEveryWayStaySerialised) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr uint64_t kMessages = 20000;
#else
    constexpr uint64_t kMessages = 200000;
#endif
    RingFixture f(64);
    std::vector<std::vector<uint64_t>> seen(4);
    std::atomic<uint64_t> delivered{0};
    auto reader = [&](std::size_t index, uint32_t limit_ms) {
        uint8_t buffer[16];
        while (delivered.load(std::memory_order_acquire) < kMessages) {
            uint32_t length = 0;
            const ovra_result result = read(f, buffer, 16, length, limit_ms);
            if (result == OVRA_CLIENT_STOPPED) return;
            if (result != OVRA_CLIENT_OK) continue;
            uint64_t value = 0;
            std::memcpy(&value, buffer, 8);
            seen[index].push_back(value);
            delivered.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::vector<std::thread> readers;
    readers.emplace_back(reader, 0, 0u);
    readers.emplace_back(reader, 1, 0u);
    readers.emplace_back(reader, 2, 1u);
    readers.emplace_back(reader, 3, OVRA_CLIENT_WAIT_FOREVER);
    for (uint64_t i = 0; i < kMessages; ++i) {
        while (!f.push(i)) std::this_thread::yield();
    }
    const auto deadline = Clock::now() + support::scaled(std::chrono::milliseconds(20000));
    while (delivered.load(std::memory_order_acquire) < kMessages && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    f.stop();
    f.endpoint.ring.end_receiving();  // ends the untimed reader's wait
    for (std::thread& t : readers) t.join();

    std::vector<uint32_t> times(kMessages, 0);
    for (const auto& values : seen) {
        for (std::size_t k = 0; k < values.size(); ++k) {
            ASSERT_LT(values[k], kMessages);
            ++times[values[k]];
            if (k > 0) {
                ASSERT_LT(values[k - 1], values[k]) << "a reader's messages out of order";
            }
        }
    }
    for (uint64_t i = 0; i < kMessages; ++i) ASSERT_EQ(times[i], 1u) << "message " << i;
    EXPECT_EQ(f.stats().messages_delivered, kMessages);
}

// A thread that read last and then stopped reading keeps nothing from the
// others: a read with a limit of 0 on another thread takes a queued message
// at once, and the first thread, when it reads again, gets the next one.
TEST(PollingRead, AReaderThatStoppedReadingHoldsNoOneUp) {
    RingFixture f(8);
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(f.push(i));
    std::promise<void> read_once;
    std::promise<void> read_again;
    auto first = std::async(std::launch::async, [&] {
        uint8_t buffer[16];
        uint32_t length = 0;
        const ovra_result a = read(f, buffer, 16, length, 0);
        const uint8_t value_a = buffer[0];
        read_once.set_value();
        read_again.get_future().wait();
        const ovra_result b = read(f, buffer, 16, length, 0);
        return std::make_tuple(a, value_a, b, buffer[0]);
    });
    read_once.get_future().wait();
    uint8_t buffer[16];
    uint32_t length = 0;
    const auto started = Clock::now();
    EXPECT_EQ(read(f, buffer, 16, length, 0), OVRA_CLIENT_OK);
    EXPECT_EQ(buffer[0], 2);
    EXPECT_LT(elapsed_ms(started), 1000.0 * support::time_scale());
    read_again.set_value();
    const auto got = first.get();
    EXPECT_EQ(std::get<0>(got), OVRA_CLIENT_OK);
    EXPECT_EQ(std::get<1>(got), 1);
    EXPECT_EQ(std::get<2>(got), OVRA_CLIENT_OK);
    EXPECT_EQ(std::get<3>(got), 3);
    EXPECT_EQ(read(f, buffer, 16, length, 0), OVRA_CLIENT_TIMEOUT);
}

// Several readers wait without a limit on an empty ring, one for a message
// and the others for the turn; the stop's end of receiving answers every one
// of them with STOPPED.
TEST(PollingRead, AStopWakesEveryWaitingReader) {
    RingFixture f(4);
    f.endpoint.ring.begin_receiving();
    std::vector<std::future<ovra_result>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(std::async(std::launch::async, [&f] {
            uint8_t buffer[16];
            uint32_t length = 0;
            return read(f, buffer, 16, length, OVRA_CLIENT_WAIT_FOREVER);
        }));
    }
    const auto deadline = Clock::now() + support::scaled(std::chrono::milliseconds(3000));
    while (!f.endpoint.ring.consumer_sleeping() && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(f.endpoint.ring.consumer_sleeping());
    f.stop();
    f.endpoint.ring.end_receiving();
    for (auto& reader : readers) {
        ASSERT_EQ(reader.wait_for(support::scaled(std::chrono::milliseconds(3000))),
                  std::future_status::ready);
        EXPECT_EQ(reader.get(), OVRA_CLIENT_STOPPED);
    }
}

}  // namespace
}  // namespace ovra
