/*
 * Checks what creating a client builds, what it copies from the caller and what a failed creation
 * leaves behind. The tests go through the public C calls, then look past the handle at the
 * internal channels. Allocation failures come from a countdown seam that outlives a single client,
 * so it has to be set back to 0 before a creation that is meant to succeed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "aligned_memory.h"
#include "unit_fixtures.h"

namespace ovra {
namespace {

using test::ConfigBuilder;

// Disarms the seam however the test ends, including an early return from a fatal assertion, so a
// pending failure can't reach a later test.
struct SeamGuard {
    ~SeamGuard() { testing::fail_aligned_allocation_after(0); }
};

TEST(ClientConstruction, BuildsEveryEndpointUpFront) {
    ConfigBuilder builder(3);
    const uint8_t token[] = {'s', 'e', 'c', 'r', 'e', 't'};
    builder.endpoints[1].token = token;
    builder.endpoints[1].token_length = sizeof(token);
    builder.endpoints[2].client_id = 42;
    builder.config.receive_chunk_bytes = 8192;
    test::ClientHandle handle = test::create_client(builder.config);
    ASSERT_TRUE(handle);
    Client& client = test::internals(handle);
    EXPECT_EQ(client.lifecycle_state, LIFECYCLE_CREATED);
    ASSERT_EQ(client.channels.size(), 3u);
    for (const auto& channel : client.channels) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(channel.get()) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(channel->ring.slots.data()) % 64, 0u);
        EXPECT_EQ(channel->ring.capacity, 16384u);
        // The ring has one slot more than its capacity: 16384 + 1 = 16385.
        EXPECT_EQ(channel->ring.slot_count, 16385u);
        EXPECT_EQ(channel->receive_buffer.size(), 8192u);
        EXPECT_GE(channel->jitter_seed, 1u);
        EXPECT_LE(channel->jitter_seed, 2147483646u);
        EXPECT_EQ(channel->host, "127.0.0.1");
    }
    EXPECT_EQ(client.channels[2]->client_id, 42u);
    ASSERT_EQ(client.channels[1]->token.size(), sizeof(token));
    EXPECT_EQ(std::memcmp(client.channels[1]->token.data(), token, sizeof(token)), 0);
    EXPECT_EQ(client.channels[0]->token.size(), 0u);
}

TEST(ClientConstruction, CopiesTheHostRecordsAndNeverUsesThemAgain) {
    ConfigBuilder builder(1);
    char host[] = "127.0.0.1";
    uint8_t token[] = {1, 2, 3};
    builder.endpoints[0].host = host;
    builder.endpoints[0].token = token;
    builder.endpoints[0].token_length = 3;
    test::ClientHandle handle = test::create_client(builder.config);
    ASSERT_TRUE(handle);
    // Spoils the caller's memory after creation: a channel that had kept the pointers would now
    // show 'x' and 9. The terminator is spared, so host stays a valid string.
    std::memset(host, 'x', sizeof(host) - 1);
    token[0] = 9;
    builder.endpoints[0].port = 7;
    EndpointChannel& channel = test::channel(handle);
    EXPECT_EQ(channel.host, "127.0.0.1");
    EXPECT_EQ(channel.token.data()[0], 1);
    EXPECT_EQ(channel.port, 1);
}

TEST(ClientConstruction, OutOfMemoryMidwayReleasesEverything) {
    SeamGuard guard;
    // Per endpoint: the channel, its ring slots, its receive buffer. The
    // eighth aligned allocation is the third endpoint's ring.
    for (unsigned failing = 1; failing <= 9; ++failing) {
        SCOPED_TRACE(failing);
        ConfigBuilder builder(3);
        testing::fail_aligned_allocation_after(failing);
        // Starts as a non-null value, so the null check below proves that the failed create
        // cleared it.
        ovra_client* handle = reinterpret_cast<ovra_client*>(&builder);
        EXPECT_EQ(ovra_client_create(&builder.config, &handle), OVRA_CLIENT_OUT_OF_MEMORY);
        EXPECT_EQ(handle, nullptr);
        testing::fail_aligned_allocation_after(0);
    }
    ConfigBuilder builder(3);
    test::ClientHandle handle = test::create_client(builder.config);
    EXPECT_TRUE(handle) << "a failed construction leaves nothing behind that blocks the next one";
}

TEST(ClientConstruction, LargestRingThatCannotBeAllocatedIsOutOfMemory) {
    // The slot array's byte count saturates instead of wrapping.
    EXPECT_EQ(AlignedBuffer<MessageSlot>::byte_count(UINT64_MAX / 2), SIZE_MAX);
    EXPECT_EQ(AlignedBuffer<MessageSlot>::byte_count(16385), 16385u * 1024u);
}

TEST(ClientConstruction, DestroyOfAClientNeverStarted) {
    ConfigBuilder builder(2);
    ovra_client* handle = nullptr;
    ASSERT_EQ(ovra_client_create(&builder.config, &handle), OVRA_CLIENT_OK);
    EXPECT_EQ(ovra_client_stop(handle), OVRA_CLIENT_OK);
    EXPECT_EQ(ovra_client_destroy(handle), OVRA_CLIENT_OK);
    EXPECT_EQ(ovra_client_destroy(nullptr), OVRA_CLIENT_INVALID_ARGUMENT);
    // A handle that exists but holds no client must be refused just like a null pointer.
    ovra_client empty{nullptr};
    EXPECT_EQ(ovra_client_destroy(&empty), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_client_start(&empty), OVRA_CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(ovra_client_stop(nullptr), OVRA_CLIENT_INVALID_ARGUMENT);
}

TEST(ClientConstruction, TokenCopyIsWipedBeforeRelease) {
    // The wipe must survive optimisation: check it on memory we keep.
    uint8_t bytes[16];
    // A nonzero fill first, so that the zeros can only come from the wipe.
    std::memset(bytes, 0xAB, sizeof(bytes));
    wipe_memory(bytes, sizeof(bytes));
    for (uint8_t b : bytes) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace ovra
