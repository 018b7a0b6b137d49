// What a host may rely on around a stop, through the public functions
// against servers on 127.0.0.1: a read's STOPPED is final, the stop's
// STOPPED events always arrive, a read's time limit also bounds its wait for
// its turn, and a stop never counts as a receive error.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "testing/client_fixture.h"
#include "testing/deadline.h"
#include "testing/test_server.h"

namespace ovra {
namespace {

using namespace support;

// Frames of 16-byte payloads, sent as fast as the client takes them until
// the connection or the server ends.
ConnectionScript flood() {
    return [](ServerConnection& c) {
        Bytes chunk;
        for (int i = 0; i < 4096; ++i) append_frame(chunk, pattern(16, static_cast<uint8_t>(i)));
        while (c.send(chunk)) {
        }
    };
}

ovra_result read_once(const TestClient& client, uint32_t client_id, uint32_t timeout_ms) {
    uint8_t buffer[OVRA_MAX_PAYLOAD_BYTES];
    uint32_t length = 0;
    return ovra_client_read(client.get(), client_id, buffer, sizeof(buffer), &length, timeout_ms);
}

// Block policy and large receive chunks: when the stop comes, the worker may
// be in the middle of a chunk of thousands of frames. The reader that saw
// STOPPED has taken everything the ring ever got, and nothing follows it.
TEST(StopSemantics, StoppedFromAReadIsFinal) {
    TestServer server(flood());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TestConfig config(server.port());
        config.config().queue_full_policy = OVRA_QUEUE_FULL_BLOCK;
        config.config().receive_chunk_bytes = 4194304;
        config.config().queue_capacity_messages = 32768;
        TestClient client(config);
        ASSERT_TRUE(client.valid());
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);

        std::atomic<uint64_t> taken{0};
        auto reader = std::async(std::launch::async, [&client, &taken] {
            for (;;) {
                const ovra_result r = read_once(client, test_client_id(0), OVRA_CLIENT_WAIT_FOREVER);
                if (r != OVRA_CLIENT_OK) return r;
                taken.fetch_add(1);
            }
        });
        ASSERT_TRUE(wait_until([&] { return taken.load() >= 2000; }, scaled(milliseconds(10000))));
        ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
        ASSERT_EQ(reader.wait_for(scaled(milliseconds(5000))), std::future_status::ready);
        EXPECT_EQ(reader.get(), OVRA_CLIENT_STOPPED);

        const ovra_client_stats stats = client.stats();
        EXPECT_EQ(read_once(client, test_client_id(0), 0), OVRA_CLIENT_STOPPED)
            << "a message arrived after STOPPED";
        EXPECT_EQ(taken.load(), stats.messages_queued);
        EXPECT_EQ(stats.messages_dropped, 0u);
    }
}

// The first log line stalls the event dispatcher while three refused
// endpoints fill the event queue far beyond its 1024 events; the stop's
// STOPPED events are posted while it is full and still reach on_state, in
// configuration order, as the last state events.
struct StallingHost {
    EventRecorder recorder;
    std::mutex mutex;
    std::condition_variable changed;
    bool stalled = false;   // guarded by mutex
    bool released = false;  // guarded by mutex

    static void on_log(void* user_data, uint32_t client_id, int32_t level, const char* text) {
        auto* host = static_cast<StallingHost*>(user_data);
        {
            std::unique_lock<std::mutex> lock(host->mutex);
            if (!host->stalled) {
                host->stalled = true;
                host->changed.notify_all();
                host->changed.wait(lock, [host] { return host->released; });
            }
        }
        EventRecorder::on_log(&host->recorder, client_id, level, text);
    }
    static void on_state(void* user_data, uint32_t client_id, int32_t state, int32_t code) {
        EventRecorder::on_state(&static_cast<StallingHost*>(user_data)->recorder, client_id, state, code);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST(StopSemantics, TheStopsStoppedEventsArriveThoughTheQueueIsFull) {
    RefusedPort refused[3];
    StallingHost host;
    TestConfig config({refused[0].port(), refused[1].port(), refused[2].port()});
    config.config().on_log = &StallingHost::on_log;
    config.config().on_state = &StallingHost::on_state;
    config.config().user_data = &host;
    config.config().reconnect_initial_delay_ms = 1;
    config.config().reconnect_max_delay_ms = 1;
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    {
        std::unique_lock<std::mutex> lock(host.mutex);
        ASSERT_TRUE(host.changed.wait_for(lock, scaled(milliseconds(5000)), [&] { return host.stalled; }));
    }
    // Each refused cycle posts four events.
    const auto attempts = [&client] {
        uint64_t sum = 0;
        for (std::size_t i = 0; i < 3; ++i) sum += client.stats(test_client_id(i)).connect_attempts;
        return sum;
    };
    ASSERT_TRUE(wait_until([&] { return attempts() >= 600; }, scaled(milliseconds(20000))));

    auto stopped = std::async(std::launch::async, [&client] { return client.stop(); });
    // The stop joins the workers and posts STOPPED at once; give it ample
    // time to do so while the queue is still full.
    ASSERT_TRUE(wait_until([&] { return read_once(client, test_client_id(2), 0) == OVRA_CLIENT_STOPPED; },
                           scaled(milliseconds(5000))));
    std::this_thread::sleep_for(scaled(milliseconds(300)));
    host.release();
    ASSERT_EQ(stopped.wait_for(scaled(milliseconds(10000))), std::future_status::ready);
    EXPECT_EQ(stopped.get(), OVRA_CLIENT_OK);

    const EventList states = only_states(host.recorder.events());
    ASSERT_GE(states.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const RecordedEvent& e = states[states.size() - 3 + i];
        EXPECT_TRUE(e.is_state(OVRA_STATE_STOPPED, 0) && e.client_id == test_client_id(i))
            << "state event " << i << " of the last three: client " << e.client_id << ' ' << event_line(e);
    }
    EXPECT_EQ(count_events(states, [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_STOPPED); }),
              3u);
}

// A read of an idle endpoint waits without a limit and holds the turn; a
// second reader's own limit bounds its wait for the turn: 0 does not wait,
// a finite limit waits about that long, and both answer TIMEOUT.
TEST(StopSemantics, AReadsLimitBoundsItsWaitForTheTurn) {
    TestServer server([](ServerConnection& c) { c.hold(); });
    TestConfig config(server.port());
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    auto untimed = std::async(std::launch::async, [&client] {
        return read_once(client, test_client_id(0), OVRA_CLIENT_WAIT_FOREVER);
    });
    ASSERT_TRUE(
        wait_until([&] { return client.endpoint().ring.consumer_sleeping(); }, scaled(milliseconds(5000))));

    for (const uint32_t limit_ms : {0u, 1u, 300u}) {
        SCOPED_TRACE(limit_ms);
        const auto began = Clock::now();
        auto second = std::async(std::launch::async, [&client, limit_ms] {
            return read_once(client, test_client_id(0), limit_ms);
        });
        const bool returned = second.wait_for(scaled(milliseconds(3000))) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the read waited for the turn beyond its limit";
        if (!returned) {
            // The stop ends the untimed read; then this one gets its turn.
            EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
            break;
        }
        EXPECT_EQ(second.get(), OVRA_CLIENT_TIMEOUT);
        EXPECT_GE(elapsed_since(began), milliseconds(limit_ms) - kTimerSlack);
    }
    ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
    EXPECT_EQ(get_within(untimed, scaled(milliseconds(5000)), "the stop ending the untimed read"),
              OVRA_CLIENT_STOPPED);
}

// A streaming connection stopped again and again (a stop's shutdown makes
// the receive fail only now and then, on some platforms): its end by the
// stop is never a receive failure (no count, no code, no event).
TEST(StopSemantics, AStopIsNotAReceiveError) {
    TestServer server(flood());
    EventRecorder recorder;
    TestConfig config(server.port());
    config.record(recorder);
    config.config().queue_full_policy = OVRA_QUEUE_FULL_DROP;
    TestClient client(config);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const uint64_t before = client.stats().frames_received;
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
        ASSERT_TRUE(
            wait_until([&] { return client.stats().frames_received > before; }, scaled(milliseconds(5000))));
        ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
        const ovra_client_stats stats = client.stats();
        ASSERT_EQ(stats.receive_errors, 0u);
        ASSERT_EQ(stats.last_error_code, 0);
    }
    const EventList events = recorder.events();
    EXPECT_EQ(count_events(events,
                           [](const RecordedEvent& e) {
                               return e.is_state(OVRA_STATE_DISCONNECTED) ||
                                      (e.kind == RecordedEvent::Kind::log &&
                                       e.text.rfind("receive failed", 0) == 0);
                           }),
              0u)
        << describe(events);
}

}  // namespace
}  // namespace ovra
