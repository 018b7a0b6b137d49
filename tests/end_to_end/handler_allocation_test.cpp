// Failure handlers under memory exhaustion: the library's handlers for a
// throwing callback and for a refused thread must not depend on memory. This
// executable links the replacement of the global operator new
// (testing/replace_operator_new.cpp) and hooks it so that, on one chosen thread,
// every allocation made while an exception is being handled fails.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "common/library_thread.h"
#include "testing/allocation_hook.h"
#include "testing/client_fixture.h"
#include "testing/seam_guard.h"
#include "testing/test_server.h"

namespace {

// The thread whose allocations inside exception handlers fail; an empty id
// disarms. Written by the tests (and by a callback naming its own thread).
std::atomic<std::thread::id> failing_thread{};
// How many allocations were refused so far.
std::atomic<unsigned> refused_allocations{0};

bool allocation_should_fail(std::size_t) noexcept {
    if (failing_thread.load() != std::this_thread::get_id()) return false;
    if (std::current_exception() == nullptr) return false;
    refused_allocations.fetch_add(1);
    return true;
}

}  // namespace

namespace ovra {
namespace {

using namespace support;

// Disarms the seams, the hook and the failing thread.
struct Disarm {
    Disarm() { set_allocation_hook(&allocation_should_fail); }
    ~Disarm() { failing_thread.store(std::thread::id()); }
    SeamGuard seams;
    AllocationHooksGuard hooks;
};

// on_message throws for the first kThrowing messages, each time after
// making its own thread (the dispatcher) the failing one: the library's
// handler then runs out of memory. Every message is still delivered once,
// counted, and released.
constexpr int kMessages = 8;
constexpr int kThrowing = 5;

struct Host {
    std::atomic<int> calls{0};
    std::atomic<int> last_seen{-1};
};

void on_message(void* user_data, uint32_t, const uint8_t* data, uint32_t length) {
    auto* host = static_cast<Host*>(user_data);
    failing_thread.store(std::thread::id());
    const int call = host->calls.fetch_add(1) + 1;
    if (length == 1) host->last_seen.store(data[0]);
    if (call <= kThrowing) {
        failing_thread.store(std::this_thread::get_id());
        throw 7;
    }
}

TEST(HandlerAllocation, AThrowingCallbackIsCountedOnceAndDeliveryGoesOn) {
    Disarm disarm;
    TestServer server([](ServerConnection& c) {
        Bytes frames;
        for (int i = 0; i < kMessages; ++i) append_frame(frames, Bytes{static_cast<uint8_t>(i)});
        c.send(frames);
        c.hold();
    });
    Host host;
    TestConfig config(server.port());
    config.config().on_message = &on_message;
    config.config().user_data = &host;
    TestClient client(config);
    const unsigned refused_before = refused_allocations.load();
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    const auto deadline = Clock::now() + scaled(milliseconds(10000));
    while (client.stats().messages_delivered < static_cast<uint64_t>(kMessages) && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
    failing_thread.store(std::thread::id());

    const ovra_client_stats stats = client.stats();
    EXPECT_EQ(host.calls.load(), kMessages);
    EXPECT_EQ(host.last_seen.load(), kMessages - 1);
    EXPECT_EQ(stats.messages_delivered, static_cast<uint64_t>(kMessages));
    EXPECT_EQ(stats.callback_errors, static_cast<uint64_t>(kThrowing));
    EXPECT_GT(refused_allocations.load(), refused_before) << "the handlers never asked for memory";
    // The text could not be set: whatever was there before stays.
    EXPECT_EQ(client.last_error(), "");
}

// A start whose thread is refused, with no memory for the failure's text:
// the start still ends stopped, and the next start succeeds.
TEST(HandlerAllocation, AFailedStartEndsStoppedWithoutMemoryForItsText) {
    Disarm disarm;
    TestServer server([](ServerConnection& c) { c.hold(); });
    // Threads in start order: event dispatcher, two message dispatchers, two workers.
    for (unsigned refused = 1; refused <= 5; ++refused) {
        SCOPED_TRACE(refused);
        EventRecorder recorder;
        TestConfig config({server.port(), server.port()});
        config.record(recorder);
        config.config().on_message = [](void*, uint32_t, const uint8_t*, uint32_t) {};
        TestClient client(config);
        ovra::testing::fail_thread_creation_after(refused);
        failing_thread.store(std::this_thread::get_id());
        const ovra_result result = client.start();
        failing_thread.store(std::thread::id());
        EXPECT_EQ(result, OVRA_CLIENT_SYSTEM_ERROR);
        EXPECT_EQ(client.internals().lifecycle_state(), LifecycleState::stopped);
        EXPECT_EQ(live_library_threads(client), "");
        EXPECT_EQ(client.start(), OVRA_CLIENT_OK);
        EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
    }
}

}  // namespace
}  // namespace ovra
