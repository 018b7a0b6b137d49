/*
 * Checks the statistics record at the public boundary: its size rules, which bytes a call writes,
 * and how the counters relate to the ring. The caller states the size of its record in
 * struct_size, and the tests fill the memory with a pattern beforehand to see what was written and
 * what was left alone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ring_test_support.h"

namespace ovra {
namespace {

TEST(Statistics, FreshClientReportsZerosAndItsCapacity) {
    test::ConfigBuilder builder(2);
    builder.endpoints[1].client_id = 9;
    builder.config.queue_capacity_messages = 33;
    test::ClientHandle handle = test::create_client(builder.config);
    ovra_client_stats stats;
    std::memset(&stats, 0xEE, sizeof(stats));
    // Set after the fill, because the call reads this field to learn how large the caller's record
    // is.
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
    // A bytewise comparison also catches a field the call forgot, since 0xEE would still be there.
    EXPECT_EQ(std::memcmp(&stats, &expected, sizeof(stats)), 0);
}

TEST(Statistics, RecordChecks) {
    test::ConfigBuilder builder(1);
    test::ClientHandle handle = test::create_client(builder.config);
    unsigned char record[200];
    std::memset(record, 0xCD, sizeof(record));
    ovra_client_stats* stats = reinterpret_cast<ovra_client_stats*>(record);

    // One byte short of the 144-byte record.
    stats->struct_size = 143;
    EXPECT_EQ(ovra_client_get_stats(handle.get(), 0, stats), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(record[4], 0xCD) << "a rejected record stays untouched";

    // A record larger than needed is accepted, and struct_size keeps the caller's value.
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
    test::RingFixture f(16);
    for (uint64_t i = 0; i < 10; ++i) ASSERT_EQ(f.push(i), ReserveResult::slot_ready);
    release_slot(f.endpoint());
    ovra_client_stats s = f.stats();
    EXPECT_EQ(s.queue_depth_messages, 9u);
    EXPECT_EQ(s.messages_queued, 10u);
    EXPECT_EQ(s.messages_delivered, 1u);
    // queue depth = queued - delivered - dropped by starts
    reset_ring(f.endpoint());
    s = f.stats();
    EXPECT_EQ(s.messages_dropped, 9u);
    // Ten queued, one delivered and nine dropped by the reset give a depth of 10 - 1 - 9 = 0.
    EXPECT_EQ(s.queue_depth_messages, s.messages_queued - s.messages_delivered - 9u);
}

}  // namespace
}  // namespace ovra
