/*
 * Checks the polling read call: how it validates its arguments, how long it waits, and what it
 * does with a message it cannot hand over. Messages are queued with RingFixture::push and fetched
 * through the public function, and messages_delivered tells whether a call consumed one. A refused
 * read has to leave its message in the ring for the next call, and a stop has to let queued
 * messages out before it is reported.
 */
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

// Reads endpoint 0. The length comes back by reference so that a test can also inspect it after a
// refused read; the default limit of 0 polls without waiting.
ovra_result read(RingFixture& f, uint8_t* buffer, uint32_t size, uint32_t& length, uint32_t timeout_ms = 0) {
    return ovra_client_read(f.handle.get(), 0, buffer, size, &length, timeout_ms);
}

TEST(PollingRead, AMessageIsNeverSplitOrLost) {
    RingFixture f(4);
    // On a little-endian machine the five bytes lie in memory as 05 04 03 02 01, which is why the
    // first byte read below is 0x05 and the last 0x01.
    ASSERT_EQ(f.push(0x0102030405ull, 5), ReserveResult::slot_ready);
    uint8_t buffer[8] = {};
    uint32_t length = 77;

    // The refusal still reports the length needed, so a caller can retry with a large enough
    // buffer and get the same message.
    EXPECT_EQ(read(f, buffer, 4, length), OVRA_CLIENT_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(buffer[0], 0) << "nothing copied";
    length = 77;
    // A null buffer is refused once a message with content is waiting. The length is set here too,
    // and the message stays queued.
    EXPECT_EQ(read(f, nullptr, 8, length), OVRA_CLIENT_INVALID_ARGUMENT);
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
    ASSERT_EQ(f.push(0, 0), ReserveResult::slot_ready);
    uint32_t length = 77;
    // With nothing to copy, a null buffer of size 0 is valid, and the read still counts as a
    // delivery.
    EXPECT_EQ(read(f, nullptr, 0, length), OVRA_CLIENT_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(f.stats().messages_delivered, 1u);
}

TEST(PollingRead, ArgumentChecksInTheirOrder) {
    RingFixture f(4);
    ASSERT_EQ(f.push(1), ReserveResult::slot_ready);
    uint8_t buffer[16];
    uint32_t length = 77;
    EXPECT_EQ(ovra_client_read(nullptr, 0, buffer, 16, &length, 0), OVRA_CLIENT_INVALID_ARGUMENT);
    // A handle without a client behind it is refused just like a null handle.
    ovra_client empty{nullptr};
    EXPECT_EQ(ovra_client_read(&empty, 0, buffer, 16, &length, 0), OVRA_CLIENT_INVALID_ARGUMENT);
    // The fixture has one endpoint, with id 0, so id 5 is unknown.
    EXPECT_EQ(ovra_client_read(f.handle.get(), 5, buffer, 16, &length, 0), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_client_read(f.handle.get(), 0, buffer, 16, nullptr, 0), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(length, 77u) << "untouched";
    EXPECT_EQ(f.stats().messages_delivered, 0u) << "no message consumed";
}

void ignore_message(void*, uint32_t, const uint8_t*, uint32_t) {}

// The delivery mode is tested before the other arguments: an unknown id, a null buffer and a null
// length together still give the mode error.
TEST(PollingRead, CallbackClientRefusesWhateverTheArguments) {
    test::ConfigBuilder builder(1);
    builder.config.on_message = ignore_message;
    test::ClientHandle handle = test::create_client(builder.config);
    uint8_t buffer[16];
    uint32_t length = 0;
    EXPECT_EQ(ovra_client_read(handle.get(), 0, buffer, 16, &length, 0), OVRA_CLIENT_WRONG_DELIVERY_MODE);
    EXPECT_EQ(ovra_client_read(handle.get(), 9, buffer, 16, &length, 0), OVRA_CLIENT_WRONG_DELIVERY_MODE);
    EXPECT_EQ(ovra_client_read(handle.get(), 9, nullptr, 0, nullptr, 0), OVRA_CLIENT_WRONG_DELIVERY_MODE);
}

TEST(PollingRead, TimeoutsAndStoppedRing) {
    RingFixture f(4);
    uint8_t buffer[16];
    uint32_t length = 0;
    EXPECT_EQ(read(f, buffer, 16, length, 0), OVRA_CLIENT_TIMEOUT);

    const auto started = Clock::now();
    EXPECT_EQ(read(f, buffer, 16, length, 200), OVRA_CLIENT_TIMEOUT);
    const double waited = test::elapsed_ms(started);
    // The lower bound sits below the 200 ms limit to tolerate coarse timing, yet it still rules
    // out a read that returns without waiting.
    EXPECT_GE(waited, 150.0);
    EXPECT_LT(waited, 5000.0 * test::time_scale());

    // A never-started client answers at once, whatever the limit.
    test::ConfigBuilder builder(1);
    test::ClientHandle idle = test::create_client(builder.config);
    EXPECT_EQ(ovra_client_read(idle.get(), 0, buffer, 16, &length, OVRA_CLIENT_WAIT_FOREVER),
              OVRA_CLIENT_STOPPED);
}

TEST(PollingRead, AMessageCommittedDuringTheWaitIsReturned) {
    RingFixture f(4);
    std::thread producer([&f] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        f.push(42);
    });
    uint8_t buffer[16];
    uint32_t length = 0;
    EXPECT_EQ(read(f, buffer, 16, length, 2000), OVRA_CLIENT_OK);
    EXPECT_EQ(buffer[0], 42);
    producer.join();
}

TEST(PollingRead, AfterAStopTheRemainingMessagesComeOutInOrder) {
    RingFixture f(8);
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(f.push(i), ReserveResult::slot_ready);
    // The stop comes before the first read, so the untimed reads below find messages and a stop at
    // the same time; the messages have to win.
    f.stop();
    uint8_t buffer[16];
    uint32_t length = 0;
    for (uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(read(f, buffer, 16, length, OVRA_CLIENT_WAIT_FOREVER), OVRA_CLIENT_OK);
        EXPECT_EQ(buffer[0], i);
    }
    EXPECT_EQ(read(f, buffer, 16, length, OVRA_CLIENT_WAIT_FOREVER), OVRA_CLIENT_STOPPED);
}

TEST(PollingRead, ReadersOfOneEndpointTakeTurns) {
    RingFixture f(4);
    // Both readers measure from this one instant, so their results can be compared directly.
    const auto started = Clock::now();
    auto timed_read = [&f, started] {
        uint8_t buffer[16];
        uint32_t length = 0;
        const ovra_result result = read(f, buffer, 16, length, 200);
        return std::make_pair(result, test::elapsed_ms(started));
    };
    auto first = std::async(std::launch::async, timed_read);
    auto second = std::async(std::launch::async, timed_read);
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a.first, OVRA_CLIENT_TIMEOUT);
    EXPECT_EQ(b.first, OVRA_CLIENT_TIMEOUT);
    // Each limit only begins once the reader holds the endpoint.
    const double later = a.second > b.second ? a.second : b.second;
    // Taking turns puts the later finish near 200 + 200 = 400 ms. Waits that overlapped would both
    // end near 200 ms and fail this bound.
    EXPECT_GE(later, 350.0);
}

}  // namespace
}  // namespace ovra
