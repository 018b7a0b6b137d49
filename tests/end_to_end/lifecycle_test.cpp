// Start, stop, restart, reentrant calls and the failure path of start.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "client/client.h"
#include "common/library_thread.h"
#include "testing/client_fixture.h"
#include "testing/seam_guard.h"
#include "testing/test_server.h"

namespace ovra {
namespace {

using namespace support;

// The tests start and stop a client against an in-process server, from the test's own thread, from
// callbacks, from two threads at once and with a thread creation or join refused. Each one
// compares result codes, the lifecycle state, the recorded events and the statistics. This helper
// builds the batch a server script sends on each connection: one-byte messages numbered from 0, so
// a count of 3 carries 0, 1 and 2. Statistics and recorded events add up over restarts, so
// expected totals grow with each run of the same client. Final totals are read after stop has
// returned, when the client's threads have finished.
Bytes frames_of(int count) {
    Bytes frames;
    for (int i = 0; i < count; ++i) append_frame(frames, Bytes{static_cast<uint8_t>(i)});
    return frames;
}

// The count is compared with messages_queued, a total that goes on across restarts, so a caller in
// a second run must pass the sum of both runs. It is tested before the clock, so a total reached
// just at the deadline still counts as success.
bool wait_for_queued(const TestClient& client, uint64_t count, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (client.stats().messages_queued < count) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// Nothing here reads messages, so the seven queued by the first run are still in the ring when the
// second start comes.
TEST(Lifecycle, RestartKeepsStatisticsAndDropsLeftovers) {
    TestServer server([](ServerConnection& c) {
        c.send(frames_of(7));
        c.hold();
    });
    EventRecorder recorder;
    TestConfig config(server.port());
    config.record(recorder);
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    EXPECT_EQ(client.start(), OVRA_CLIENT_INVALID_STATE) << "a running client refuses a second start";
    ASSERT_TRUE(wait_for_queued(client, 7, scaled(milliseconds(5000))));
    ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
    // The text is planted between the runs, so the check at the end shows that neither a
    // successful start nor a successful stop clears it.
    client.internals().last_error().set_last_error("kept across runs");

    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ovra_client_stats stats = client.stats();
    EXPECT_EQ(stats.messages_dropped, 7u) << "messages left at the start count as dropped";
    EXPECT_EQ(stats.queue_depth_messages, 0u);
    // Seven from each run make 14; waiting for 7 again would return at once on the first run's
    // total.
    ASSERT_TRUE(wait_for_queued(client, 14, scaled(milliseconds(5000))));
    ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
    stats = client.stats();
    // Each run connects once: two attempts, of which just the second counts as a reconnect.
    EXPECT_EQ(stats.connect_attempts, 2u);
    EXPECT_EQ(stats.reconnects, 1u) << "the first cycle after a restart is a reconnect";
    EXPECT_EQ(stats.frames_received, 14u);
    EXPECT_EQ(client.last_error(), "kept across runs");
    // The second run began with an empty queue and connected again.
    EXPECT_EQ(count_events(recorder.events(),
                           [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_CONNECTING); }),
              2u);
    EXPECT_EQ(count_events(recorder.events(),
                           [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_STOPPED); }),
              2u);
}

// Calls lifecycle functions from inside each callback and records the results.
struct ReentrantProbe {
    ovra_client* handle = nullptr;
    std::atomic<int> stop_result{1}, destroy_result{1}, start_result{1};
    // Set last, after the three results, so a test thread that sees true also sees the values the
    // callback stored.
    std::atomic<bool> done{false};
    void probe() {
        // The callback runs again for later messages and events, among them the STOPPED event of
        // the test's own stop. The early return keeps the results taken while the client was
        // running.
        if (done.load()) return;
        // The order relies on the refusals: stop and destroy must both leave the client alive,
        // because the same handle is used for the start that follows.
        stop_result.store(ovra_client_stop(handle));
        destroy_result.store(ovra_client_destroy(handle));
        start_result.store(ovra_client_start(handle));
        done.store(true);
    }
    static void on_message(void* p, uint32_t, const uint8_t*, uint32_t) {
        static_cast<ReentrantProbe*>(p)->probe();
    }
    static void on_log(void* p, uint32_t, int32_t, const char*) { static_cast<ReentrantProbe*>(p)->probe(); }
    static void on_state(void* p, uint32_t, int32_t, int32_t) { static_cast<ReentrantProbe*>(p)->probe(); }
};

TEST(Lifecycle, LifecycleCallsFromCallbacksAreRefused) {
    TestServer server([](ServerConnection& c) {
        c.send(frames_of(3));
        c.hold();
    });
    // Each round sets one callback on a fresh client, so the recorded results come from that
    // callback alone.
    for (const char* callback : {"on_message", "on_log", "on_state"}) {
        SCOPED_TRACE(callback);
        ReentrantProbe probe;
        TestConfig config(server.port());
        config.config().user_data = &probe;
        const std::string which = callback;
        if (which == "on_message") config.config().on_message = ReentrantProbe::on_message;
        if (which == "on_log") config.config().on_log = ReentrantProbe::on_log;
        if (which == "on_state") config.config().on_state = ReentrantProbe::on_state;
        TestClient client(config);
        // The handle must be in place before the start, since a callback may run before start has
        // returned.
        probe.handle = client.get();
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
        const auto deadline = Clock::now() + scaled(milliseconds(5000));
        while (!probe.done.load() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
        ASSERT_TRUE(probe.done.load());
        EXPECT_EQ(probe.stop_result.load(), OVRA_CLIENT_REENTRANT_CALL);
        EXPECT_EQ(probe.destroy_result.load(), OVRA_CLIENT_REENTRANT_CALL);
        // The start is turned down because the client is already running, the same answer a second
        // start gets from outside a callback.
        EXPECT_EQ(probe.start_result.load(), OVRA_CLIENT_INVALID_STATE);
        EXPECT_EQ(client.internals().lifecycle_state(), LifecycleState::running)
            << "the client keeps running";
        EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
    }
}

TEST(Lifecycle, ARefusedThreadStopsTheStartAndLeavesItRepeatable) {
    SeamGuard guard;
    TestServer server([](ServerConnection& c) { c.hold(); });
    // Threads in start order: event dispatcher, two message dispatchers, two workers.
    for (unsigned refused = 1; refused <= 5; ++refused) {
        SCOPED_TRACE(refused);
        EventRecorder recorder;
        // Two endpoints give one event dispatcher, two message dispatchers and two workers, hence
        // the loop's upper limit of 5.
        TestConfig config({server.port(), server.port()});
        config.record(recorder);
        config.config().on_message = [](void*, uint32_t, const uint8_t*, uint32_t) {};
        TestClient client(config);
        // The refusal is used up by the start below: the later start succeeds without the seam
        // being reset.
        ovra::testing::fail_thread_creation_after(refused);
        EXPECT_EQ(client.start(), OVRA_CLIENT_SYSTEM_ERROR);
        // rfind with position 0 can match at the very beginning only, so this tests for a prefix
        // and leaves the rest of the text open.
        EXPECT_EQ(client.last_error().rfind("thread startup failed: ", 0), 0u) << client.last_error();
        EXPECT_EQ(client.internals().lifecycle_state(), LifecycleState::stopped);
        // Threads created before the refused one must be gone too: with refused at 4, three were
        // already running.
        EXPECT_EQ(live_library_threads(client), "");
        // Stopped events reach on_state when its dispatcher had been started.
        const std::size_t stopped = count_events(
            recorder.events(), [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_STOPPED, 0); });
        // With refused at 1 the event dispatcher itself is missing, so nobody can deliver events;
        // otherwise each of the two endpoints reports one STOPPED.
        EXPECT_EQ(stopped, refused == 1 ? 0u : 2u);

        const std::string text = client.last_error();
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK) << "a later start may succeed";
        ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
        EXPECT_EQ(client.last_error(), text) << "success leaves the text alone";
    }
}

TEST(Lifecycle, ARefusedJoinLeavesAStopThatCanBeFinished) {
    SeamGuard guard;
    TestServer server([](ServerConnection& c) { c.hold(); });
    // Joins in stop order: worker and message dispatcher of each endpoint,
    // then the event dispatcher. Each row refuses one of them; the refused
    // stop fails, a second stop (or the destroy) finishes the job.
    for (unsigned refused = 1; refused <= 5; ++refused) {
        for (const bool by_destroy : {false, true}) {
            SCOPED_TRACE(std::to_string(refused) + (by_destroy ? " destroy" : " stop"));
            EventRecorder recorder;
            TestConfig config({server.port(), server.port()});
            config.record(recorder);
            config.config().on_message = [](void*, uint32_t, const uint8_t*, uint32_t) {};
            TestClient client(config);
            ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
            ASSERT_TRUE(recorder.wait_for_states(OVRA_STATE_CONNECTED, 2, scaled(milliseconds(5000))));
            // Armed once both endpoints are connected, so the count begins with the joins of the
            // stop below.
            ovra::testing::fail_thread_join_after(refused);
            EXPECT_EQ(client.stop(), OVRA_CLIENT_SYSTEM_ERROR);
            // The state stays running although some threads may already be joined: with refused at
            // 3, both threads of the first endpoint are. The second stop has to pass over those
            // and join the rest.
            ASSERT_EQ(client.internals().lifecycle_state(), LifecycleState::running)
                << "a stop that did not finish can be run again";
            EXPECT_EQ(client.start(), OVRA_CLIENT_INVALID_STATE);
            if (by_destroy) {
                EXPECT_EQ(client.destroy(), OVRA_CLIENT_OK);
                // The client is gone after destroy, and the remaining checks need a live one.
                continue;
            }
            ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
            EXPECT_EQ(client.internals().lifecycle_state(), LifecycleState::stopped);
            EXPECT_EQ(live_library_threads(client), "");
            // Each endpoint's STOPPED arrives; when only the event dispatcher's
            // join was refused, the second stop may post the pair again.
            const std::size_t stopped = count_events(
                recorder.events(), [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_STOPPED); });
            if (refused == 5) {
                EXPECT_GE(stopped, 2u) << recorder.describe();
            } else {
                EXPECT_EQ(stopped, 2u) << recorder.describe();
            }
            ASSERT_EQ(client.start(), OVRA_CLIENT_OK) << "the client starts again";
            ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
        }
    }
}

TEST(Lifecycle, ConcurrentStopsBothWaitForTheEnd) {
    TestServer server([](ServerConnection& c) { c.hold(); });
    EventRecorder recorder;
    TestConfig config({server.port(), server.port(), server.port()});
    config.record(recorder);
    TestClient client(config);
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
        // The recorder is not cleared between rounds, so the wanted total rises by three each
        // time: 3, 6, 9, 12, 15.
        ASSERT_TRUE(
            recorder.wait_for_states(OVRA_STATE_CONNECTED, 3 * (round + 1), scaled(milliseconds(5000))));
        // The async policy forces a thread for each stop; a deferred call would not run until get,
        // and the two stops would follow one another.
        auto first = std::async(std::launch::async, [&client] { return client.stop(); });
        auto second = std::async(std::launch::async, [&client] { return client.stop(); });
        EXPECT_EQ(first.get(), OVRA_CLIENT_OK);
        EXPECT_EQ(second.get(), OVRA_CLIENT_OK);
        EXPECT_EQ(client.internals().lifecycle_state(), LifecycleState::stopped);
        for (std::size_t i = 0; i < client.internals().endpoint_count(); ++i) {
            EXPECT_FALSE(client.internals().endpoint(i).worker_thread.exists());
        }
    }
    // Five rounds of three endpoints give 15, so the second of two overlapping stops must not post
    // STOPPED again.
    EXPECT_EQ(count_events(recorder.events(),
                           [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_STOPPED); }),
              15u);
}

TEST(Lifecycle, CallbackFailuresAreCountedAndDeliveryGoesOn) {
    TestServer server([](ServerConnection& c) {
        c.send(frames_of(20));
        c.hold();
    });
    TestConfig config(server.port());
    // Declared before the client, and so destroyed after it: the callback keeps using this counter
    // until the client's threads have ended.
    std::atomic<int> calls{0};
    config.config().user_data = &calls;
    config.config().on_message = [](void* p, uint32_t, const uint8_t*, uint32_t) {
        static_cast<std::atomic<int>*>(p)->fetch_add(1);
        throw std::runtime_error("host failure");
    };
    // An int is not a std::exception, so the library's handler has to catch any type.
    config.config().on_state = [](void*, uint32_t, int32_t, int32_t) { throw 42; };
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    const auto deadline = Clock::now() + scaled(milliseconds(5000));
    while (calls.load() < 20 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
    ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
    // Read after the stop, because the callback counts before it throws: calls can show 20 while
    // the twentieth failure is not yet recorded, and the STOPPED event is still to come.
    const ovra_client_stats stats = client.stats();
    EXPECT_EQ(calls.load(), 20);
    EXPECT_EQ(stats.messages_delivered, 20u) << "a throwing callback's message still counts as delivered";
    // 20 messages, and the state events CONNECTING, CONNECTED and STOPPED.
    EXPECT_EQ(stats.callback_errors, 23u);
    EXPECT_EQ(client.last_error(), "message callback threw an exception");
}

}  // namespace
}  // namespace ovra
