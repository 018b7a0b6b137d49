// A start resets every ring; a polling read of the same endpoint running at
// that moment must neither race with the reset nor hold the start up.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/client.h"
#include "delivery/message_ring.h"
#include "endpoint/endpoint.h"
#include "testing/client_fixture.h"
#include "testing/deadline.h"
#include "testing/test_server.h"

namespace ovra {
namespace {

using namespace support;

void fill_ring(MessageRing& ring, int count) {
    for (int i = 0; i < count; ++i) {
        MessageSlot* slot = ring.reserve_slot();
        ASSERT_NE(slot, nullptr);
        slot->payload[0] = static_cast<uint8_t>(i);
        ring.stage(slot, 1);
        ring.publish();
    }
}

// Readers drain leftovers of a stopped client while another thread starts
// it: each leftover is either read or counted as dropped, never both, never
// lost, and the reads see whole messages (a race here is also what the
// thread sanitizer run looks for).
TEST(ResetExclusion, StartWhileAReaderCopiesLeftovers) {
    RefusedPort refused;
    TestConfig config(refused.port());
    config.config().queue_capacity_messages = 4096;
    TestClient client(config);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
        ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
        // The worker is joined: this thread may play the producer.
        fill_ring(client.endpoint().ring, 1000);
        const ovra_client_stats before = client.stats();

        std::atomic<uint64_t> read{0};
        auto reader = std::async(std::launch::async, [&client, &read] {
            uint8_t buffer[OVRA_MAX_PAYLOAD_BYTES];
            uint32_t length = 0;
            for (;;) {
                const ovra_result r =
                    ovra_client_read(client.get(), test_client_id(0), buffer, sizeof(buffer), &length, 0);
                if (r != OVRA_CLIENT_OK) return r;
                EXPECT_EQ(length, 1u);
                read.fetch_add(1);
            }
        });
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
        const ovra_result ended = reader.get();
        EXPECT_TRUE(ended == OVRA_CLIENT_STOPPED || ended == OVRA_CLIENT_TIMEOUT);
        ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
        const ovra_client_stats after = client.stats();
        EXPECT_EQ(read.load() + (after.messages_dropped - before.messages_dropped), 1000u);
    }
}

// A read waiting without a time limit when a stop and a new start follow
// each other: the stop wakes it, and the start never waits for it forever.
TEST(ResetExclusion, StartRightAfterTheStopOfAnUntimedRead) {
    RefusedPort refused;
    TestConfig config(refused.port());
    TestClient client(config);
    for (int round = 0; round < 30; ++round) {
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
        auto reader = std::async(std::launch::async, [&client] {
            uint8_t buffer[16];
            uint32_t length = 0;
            return ovra_client_read(client.get(), test_client_id(0), buffer, sizeof(buffer), &length,
                                    OVRA_CLIENT_WAIT_FOREVER);
        });
        // Stop only once the read sleeps: a read that began after the
        // restart would rightly wait for a message.
        const auto deadline = Clock::now() + scaled(milliseconds(3000));
        while (!client.endpoint().ring.consumer_sleeping() && Clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(client.endpoint().ring.consumer_sleeping());
        ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
        auto restart = std::async(std::launch::async, [&client] { return client.start(); });
        EXPECT_EQ(get_within(restart, scaled(milliseconds(3000)), "the start right after the stop returning"),
                  OVRA_CLIENT_OK);
        const ovra_result r =
            get_within(reader, scaled(milliseconds(3000)), "the stop and restart ending the untimed read");
        EXPECT_TRUE(r == OVRA_CLIENT_STOPPED || r == OVRA_CLIENT_TIMEOUT) << r;
        ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
    }
}

}  // namespace
}  // namespace ovra
