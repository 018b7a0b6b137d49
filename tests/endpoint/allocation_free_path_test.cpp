// Counts heap allocations in this test binary (through the hook of the
// replaced operator new, testing/replace_operator_new.cpp) while messages flow through
// the network worker's sink into the ring and out through the polling read:
// the message path must make none.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "endpoint/ring_sink.h"
#include "testing/allocation_hook.h"
#include "testing/bare_endpoint.h"

namespace {
std::atomic<uint64_t> allocations{0};

bool count_allocation(std::size_t) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return false;
}
}  // namespace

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
    support::AllocationHooksGuard hooks;
    support::set_allocation_hook(&count_allocation);
    go.store(true);
    for (uint64_t i = 0; i < kMessages; ++i) {
        ASSERT_EQ(f.read(buffer, sizeof(buffer), length, OVRA_CLIENT_WAIT_FOREVER), OVRA_CLIENT_OK);
    }
    support::set_allocation_hook(nullptr);
    producer.join();
    EXPECT_EQ(allocations.load(), 0u);
}

}  // namespace
}  // namespace ovra
