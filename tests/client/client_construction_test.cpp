#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "client/client.h"
#include "common/aligned_memory.h"
#include "testing/allocation_hook.h"
#include "testing/client_fixture.h"
#include "testing/seam_guard.h"

namespace ovra {
namespace {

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
    support::SeamGuard guard;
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

// Allocations of at least refuse_from bytes fail; the largest refused
// request is kept. Set by the test, read by the hook on the creating thread.
std::atomic<std::size_t> refuse_from{SIZE_MAX};
std::atomic<std::size_t> largest_refused{0};

bool refuse_large(std::size_t bytes) noexcept {
    if (bytes < refuse_from.load()) return false;
    if (bytes > largest_refused.load()) largest_refused.store(bytes);
    return true;
}

TEST(ClientConstruction, LargestRingThatCannotBeAllocatedIsOutOfMemory) {
    // A slot count whose byte count does not fit saturates, so the allocation
    // is refused instead of coming out too small.
    EXPECT_EQ(AlignedBuffer<MessageSlot>::byte_count(UINT64_MAX / 2), SIZE_MAX);

    // The largest ring the configuration allows, where the system has no
    // room for it: the creation reports it and leaves nothing behind.
    constexpr uint32_t kLargest = 1048576;
    // capacity + 1 slots of 1024 bytes (one slot always stays free)
    constexpr std::size_t kRingBytes = (std::size_t{kLargest} + 1) * 1024;
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(2);
    builder.config().queue_capacity_messages = kLargest;
    support::AllocationHooksGuard hooks;
    refuse_from.store(kRingBytes);
    support::set_allocation_hook(&refuse_large);
    ovra_client* handle = reinterpret_cast<ovra_client*>(&builder);
    EXPECT_EQ(ovra_client_create(&builder.config(), &handle), OVRA_CLIENT_OUT_OF_MEMORY);
    support::set_allocation_hook(nullptr);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(largest_refused.load(), kRingBytes) << "the ring asks for its slots in one allocation";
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

// The memory of the client's token copy, its length, and its bytes at the
// moment it was released. Set by the test; the release hook takes the first
// release of that memory only (the address may be reused afterwards).
std::atomic<const void*> watched_memory{nullptr};
std::size_t watched_length = 0;
uint8_t released_bytes[16];
std::atomic<bool> watched_released{false};

void note_release(void* memory) noexcept {
    const void* expected = memory;
    if (memory == nullptr || !watched_memory.compare_exchange_strong(expected, nullptr)) return;
    std::memcpy(released_bytes, memory, watched_length);
    watched_released.store(true);
}

TEST(ClientConstruction, TokenCopyIsWipedBeforeRelease) {
    ovra::support::TestConfig builder = ovra::support::TestConfig::with_defaults(1);
    const uint8_t token[sizeof(released_bytes)] = {'a', 'n', ' ', 'a', 'c', 'c', 'e', 's',
                                                   's', ' ', 't', 'o', 'k', 'e', 'n', '!'};
    builder.endpoint(0).token = token;
    builder.endpoint(0).token_length = sizeof(token);
    ovra::support::TestClient client(builder);
    ASSERT_TRUE(client.valid());
    const SecretBytes& copy = client.endpoint().token;
    ASSERT_EQ(copy.size(), sizeof(token));
    ASSERT_NE(copy.data(), token);
    ASSERT_EQ(std::memcmp(copy.data(), token, sizeof(token)), 0);

    support::AllocationHooksGuard hooks;
    watched_length = sizeof(token);
    watched_memory.store(copy.data());
    support::set_release_hook(&note_release);
    EXPECT_EQ(client.destroy(), OVRA_CLIENT_OK);
    support::set_release_hook(nullptr);
    ASSERT_TRUE(watched_released.load()) << "the destroy did not release the token copy";
    for (uint8_t b : released_bytes) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace ovra
