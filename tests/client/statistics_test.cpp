/*
 * Checks the statistics record that ovra_client_get_stats fills in for one client id. The tests
 * look at a fresh client's values, at the handling of the caller's struct_size, and at how the
 * counters follow the endpoint's ring. For the last, messages are put into and taken out of the
 * ring by hand, then a start and stop show what becomes of those left over.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "client/client.h"
#include "endpoint/endpoint.h"
#include "testing/client_fixture.h"

namespace ovra {
namespace {

TEST(Statistics, FreshClientReportsZerosAndItsCapacity) {
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(2);
    builder.endpoint(1).client_id = 9;
    builder.config().queue_capacity_messages = 33;
    ovra::support::TestClient handle(builder);
    ovra_client_stats stats;
    // Non-zero filler, so a field the call fails to write shows up in the comparison below.
    // struct_size must be set again afterwards, as the call checks it.
    std::memset(&stats, 0xEE, sizeof(stats));
    stats.struct_size = sizeof(stats);
    ASSERT_EQ(ovra_client_get_stats(handle.get(), 9, &stats), OVRA_CLIENT_OK);
    EXPECT_EQ(stats.struct_size, 144u);
    EXPECT_EQ(stats.client_id, 9u);
    EXPECT_EQ(stats.queue_capacity_messages, 33u);
    EXPECT_EQ(stats.reserved, 0u);
    // Every other field is zero.
    ovra_client_stats expected;
    ovra_client_stats_init(&expected);
    expected.client_id = 9;
    expected.queue_capacity_messages = 33;
    // Comparing whole records also covers fields that are not named here.
    EXPECT_EQ(std::memcmp(&stats, &expected, sizeof(stats)), 0);
}

TEST(Statistics, RecordChecks) {
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(1);
    ovra::support::TestClient handle(builder);
    // Larger than the 144-byte record, so that bytes past its end can be watched for writes.
    unsigned char record[200];
    std::memset(record, 0xCD, sizeof(record));
    ovra_client_stats* stats = reinterpret_cast<ovra_client_stats*>(record);

    // One byte below the smallest accepted size of 144.
    stats->struct_size = 143;
    EXPECT_EQ(ovra_client_get_stats(handle.get(), 0, stats), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(record[4], 0xCD) << "a rejected record stays untouched";

    // A larger size is accepted and kept as the caller set it. The three refused calls come first,
    // each with one wrong argument.
    stats->struct_size = 200;
    EXPECT_EQ(ovra_client_get_stats(handle.get(), 1, stats), OVRA_CLIENT_INVALID_ARGUMENT) << "unknown id";
    EXPECT_EQ(ovra_client_get_stats(nullptr, 0, stats), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_client_get_stats(handle.get(), 0, nullptr), OVRA_CLIENT_INVALID_ARGUMENT);
    ASSERT_EQ(ovra_client_get_stats(handle.get(), 0, stats), OVRA_CLIENT_OK);
    EXPECT_EQ(stats->struct_size, 200u);
    EXPECT_EQ(stats->reserved, 0u);
    EXPECT_EQ(record[144], 0xCD) << "only the first 144 bytes are written";
}

TEST(Statistics, DepthFollowsTheRingAndStartsCountLeftoversAsDropped) {
    ovra::support::TestConfig config = ovra::support::TestConfig::with_defaults(1);
    config.config().queue_capacity_messages = 16;
    ovra::support::TestClient client(config);
    ASSERT_TRUE(client.valid());
    MessageRing& ring = client.endpoint().ring;
    // Ten messages fit the capacity of 16, so no reservation should fail. A message takes three
    // steps in order: reserve, stage with its length, publish.
    for (uint64_t i = 0; i < 10; ++i) {
        MessageSlot* slot = ring.reserve_slot();
        ASSERT_NE(slot, nullptr);
        ring.stage(slot, 8);
        ring.publish();
    }
    // Taking one message by hand counts as a delivery: 10 queued - 1 delivered leaves a depth of
    // 9.
    ASSERT_NE(ring.front_slot(), nullptr);
    ring.release_slot();
    ovra_client_stats s = client.stats(0);
    EXPECT_EQ(s.queue_depth_messages, 9u);
    EXPECT_EQ(s.messages_queued, 10u);
    EXPECT_EQ(s.messages_delivered, 1u);
    // queue depth = queued - delivered - dropped by starts
    // A start resets the ring: the leftovers count as dropped.
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
    s = client.stats(0);
    EXPECT_EQ(s.messages_dropped, 9u);
    // With no further messages this is 10 - 1 - 9 = 0. The start adds to the dropped count and
    // does not clear the other counters.
    EXPECT_EQ(s.queue_depth_messages, s.messages_queued - s.messages_delivered - 9u);
}

}  // namespace
}  // namespace ovra
