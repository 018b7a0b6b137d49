// Counts heap allocations in this test binary while messages flow through
// the network worker's sink into the ring and out through the polling read:
// the message path must make none.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "bare_endpoint.h"
#include "ring_sink.h"

// The replacements below pair malloc with free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t bytes) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace ovra {
namespace {

TEST(AllocationFreePath, NoAllocationPerMessage) {
    support::BareEndpoint f(64, OVRA_QUEUE_FULL_BLOCK);
    RingSink sink(f.endpoint.ring, OVRA_QUEUE_FULL_BLOCK, f.endpoint.statistics.receive);
    constexpr uint64_t kMessages = 100000;
    std::atomic<bool> go{false};
    std::thread producer([&] {
        while (!go.load()) std::this_thread::yield();
        for (uint64_t i = 0; i < kMessages; ++i) {
            const SinkRoom room = sink.reserve();
            if (room.kind != ReserveResult::slot_ready) return;
            std::memcpy(room.payload, &i, sizeof(i));
            sink.stage(100);
            sink.publish();
        }
    });
    uint8_t buffer[OVRA_MAX_PAYLOAD_BYTES];
    uint32_t length = 0;
    counting.store(true);
    go.store(true);
    for (uint64_t i = 0; i < kMessages; ++i) {
        ASSERT_EQ(f.read(buffer, sizeof(buffer), length, OVRA_CLIENT_WAIT_FOREVER), OVRA_CLIENT_OK);
    }
    counting.store(false);
    producer.join();
    EXPECT_EQ(allocations.load(), 0u);
}

}  // namespace
}  // namespace ovra
