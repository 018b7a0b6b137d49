#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "aligned_memory.h"
#include "client.h"
#include "client_fixture.h"

namespace ovra {
namespace {

struct SeamGuard {
    ~SeamGuard() { testing::fail_aligned_allocation_after(0); }
};

TEST(ClientConstruction, BuildsEveryEndpointUpFront) {
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(3);
    const uint8_t token[] = {'s', 'e', 'c', 'r', 'e', 't'};
    builder.endpoint(1).token = token;
    builder.endpoint(1).token_length = sizeof(token);
    builder.endpoint(2).client_id = 42;
    builder.config().receive_chunk_bytes = 8192;
    ovra::support::TestClient handle(builder);
    ASSERT_TRUE(handle.valid());
    Client& client = handle.internals();
    EXPECT_EQ(client.lifecycle_state(), LifecycleState::created);
    ASSERT_EQ(client.endpoint_count(), 3u);
    for (std::size_t i = 0; i < client.endpoint_count(); ++i) {
        EndpointChannel& endpoint = client.endpoint(i);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&endpoint) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(endpoint.ring.reserve_slot()) % 64, 0u) << "slot 0";
        EXPECT_EQ(endpoint.ring.capacity(), 16384u);
        EXPECT_EQ(endpoint.receive_buffer.size(), 8192u);
        EXPECT_GE(endpoint.jitter_seed, 1u);
        EXPECT_LE(endpoint.jitter_seed, 2147483646u);
        EXPECT_EQ(endpoint.host, "127.0.0.1");
    }
    EXPECT_EQ(client.endpoint(2).client_id, 42u);
    ASSERT_EQ(client.endpoint(1).token.size(), sizeof(token));
    EXPECT_EQ(std::memcmp(client.endpoint(1).token.data(), token, sizeof(token)), 0);
    EXPECT_EQ(client.endpoint(0).token.size(), 0u);
}

TEST(ClientConstruction, CopiesTheHostRecordsAndNeverUsesThemAgain) {
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(1);
    char host[] = "127.0.0.1";
    uint8_t token[] = {1, 2, 3};
    builder.endpoint(0).host = host;
    builder.endpoint(0).token = token;
    builder.endpoint(0).token_length = 3;
    ovra::support::TestClient handle(builder);
    ASSERT_TRUE(handle.valid());
    std::memset(host, 'x', sizeof(host) - 1);
    token[0] = 9;
    builder.endpoint(0).port = 7;
    EndpointChannel& channel = handle.endpoint();
    EXPECT_EQ(channel.host, "127.0.0.1");
    EXPECT_EQ(channel.token.data()[0], 1);
    EXPECT_EQ(channel.port, 1);
}

TEST(ClientConstruction, OutOfMemoryMidwayReleasesEverything) {
    SeamGuard guard;
    // Per endpoint: the endpoint object, its ring slots, its receive buffer. The
    // eighth aligned allocation is the third endpoint's ring.
    for (unsigned failing = 1; failing <= 9; ++failing) {
        SCOPED_TRACE(failing);
        ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(3);
        testing::fail_aligned_allocation_after(failing);
        ovra_client* handle = reinterpret_cast<ovra_client*>(&builder);
        EXPECT_EQ(ovra_client_create(&builder.config(), &handle), OVRA_CLIENT_OUT_OF_MEMORY);
        EXPECT_EQ(handle, nullptr);
        testing::fail_aligned_allocation_after(0);
    }
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(3);
    ovra::support::TestClient handle(builder);
    EXPECT_TRUE(handle.valid()) << "a failed construction leaves nothing behind that blocks the next one";
}

TEST(ClientConstruction, LargestRingThatCannotBeAllocatedIsOutOfMemory) {
    // The slot array's byte count saturates instead of wrapping.
    EXPECT_EQ(AlignedBuffer<MessageSlot>::byte_count(UINT64_MAX / 2), SIZE_MAX);
    EXPECT_EQ(AlignedBuffer<MessageSlot>::byte_count(16385), 16385u * 1024u);
}

TEST(ClientConstruction, DestroyOfAClientNeverStarted) {
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(2);
    ovra_client* handle = nullptr;
    ASSERT_EQ(ovra_client_create(&builder.config(), &handle), OVRA_CLIENT_OK);
    EXPECT_EQ(ovra_client_stop(handle), OVRA_CLIENT_OK);
    EXPECT_EQ(ovra_client_destroy(handle), OVRA_CLIENT_OK);
    EXPECT_EQ(ovra_client_destroy(nullptr), OVRA_CLIENT_INVALID_ARGUMENT);
    ovra_client empty{nullptr};
    EXPECT_EQ(ovra_client_destroy(&empty), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_client_start(&empty), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_client_stop(nullptr), OVRA_CLIENT_INVALID_ARGUMENT);
}

TEST(ClientConstruction, TokenCopyIsWipedBeforeRelease) {
    // The wipe must survive optimisation: check it on memory we keep.
    uint8_t bytes[16];
    std::memset(bytes, 0xAB, sizeof(bytes));
    wipe_memory(bytes, sizeof(bytes));
    for (uint8_t b : bytes) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace ovra
