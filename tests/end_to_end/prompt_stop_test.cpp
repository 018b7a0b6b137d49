// A stop returns promptly whatever each thread of the client is doing.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "client/client.h"
#include "testing/client_fixture.h"
#include "testing/deadline.h"
#include "testing/test_server.h"

namespace ovra {
namespace {

using namespace support;

// Far longer than any bound below: a stop that waited for one would fail.
constexpr uint32_t kLongMs = 60000;
// A twentieth of kLongMs, so a stop that sat out a whole minute-long wait stands far outside the
// bound. Each use passes it through scaled().
const milliseconds kPromptStop{3000};

// Stops the client and checks the bound; returns how long it took. A stop
// that the waits below miss would take a minute or for ever: `what` names
// the stop that did not return well before that.
milliseconds timed_stop(TestClient& client, const char* what) {
    const auto started = Clock::now();
    // The guard is three times the bound, 9000 ms before scaling. A stop that takes 4 s unscaled
    // still returns here and fails below with its measured time; only one that exceeds the guard
    // is reported by name.
    EXPECT_EQ(returns_within(scaled(kPromptStop * 3), what, [&client] { return client.stop(); }),
              OVRA_CLIENT_OK);
    const milliseconds took = elapsed_since(started);
    EXPECT_LT(took, scaled(kPromptStop));
    return took;
}

TEST(PromptStop, UntimedPollingRead) {
    TestServer server([](ServerConnection& c) { c.hold(); });
    TestConfig config(server.port());
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    // The future is declared after the client and so is destroyed before it. Its destructor waits
    // for the thread, which matters because the read uses the client by reference.
    auto reader = std::async(std::launch::async, [&client] {
        uint8_t buffer[OVRA_MAX_PAYLOAD_BYTES];
        uint32_t length = 0;
        return ovra_client_read(client.get(), test_client_id(0), buffer, sizeof(buffer), &length,
                                OVRA_CLIENT_WAIT_FOREVER);
    });
    std::this_thread::sleep_for(milliseconds(50));  // let the reader fall asleep
    timed_stop(client, "the stop returning while a read waits without a limit");
    EXPECT_EQ(get_within(reader, scaled(kPromptStop), "the untimed read ending at the stop"),
              OVRA_CLIENT_STOPPED);
}

TEST(PromptStop, LongBackoffWait) {
    RefusedPort refused;
    EventRecorder recorder;
    TestConfig config(refused.port());
    config.record(recorder);
    // With the initial and the maximum delay equal, the very first backoff is already the long
    // one.
    config.config().reconnect_initial_delay_ms = kLongMs;
    config.config().reconnect_max_delay_ms = kLongMs;
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    // The refused connect has to be reported first, since the backoff wait comes after it.
    ASSERT_TRUE(recorder.wait_for_states(OVRA_STATE_DISCONNECTED, 1, scaled(milliseconds(5000))));
    std::this_thread::sleep_for(milliseconds(20));  // into the backoff wait
    timed_stop(client, "the stop waking the minute-long backoff wait");
    // Log lines are filtered out, so back() below is the last state change.
    const EventList states = only_states(recorder.events());
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(states.back().is_state(OVRA_STATE_STOPPED, 0)) << describe(states);
    // A second CONNECTING would mean that the woken worker tried once more instead of ending.
    EXPECT_EQ(count_events(states, [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_CONNECTING); }),
              1u);
}

TEST(PromptStop, ConnectThatNeverCompletes) {
    std::string reason;
    auto silent = SilentPort::create(reason);
    if (!silent) GTEST_SKIP() << reason;
    EventRecorder recorder;
    TestConfig config(silent->port());
    config.record(recorder);
    // The connect's own limit must not end the wait before the stop does.
    config.config().connect_timeout_ms = kLongMs;
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_TRUE(recorder.wait_for_states(OVRA_STATE_CONNECTING, 1, scaled(milliseconds(5000))));
    std::this_thread::sleep_for(milliseconds(100));  // inside the connect wait
    timed_stop(client, "the stop abandoning a connect with a minute's limit");
    // An abandoned connect reports nothing.
    EXPECT_EQ(count_events(recorder.events(),
                           [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_DISCONNECTED); }),
              0u)
        << recorder.describe();
    // The abandoned socket must not stay in the endpoint once the stop has returned.
    EXPECT_EQ(client.endpoint().socket.get(), net::kInvalidSocket);
}

TEST(PromptStop, TokenSendToAServerThatReadsNothing) {
    std::string reason;
    auto stalled = StalledListener::create(1 << 20, reason);
    if (!stalled) GTEST_SKIP() << reason;
    EventRecorder recorder;
    TestConfig config(stalled->port());
    config.record(recorder);
    config.token(0, Bytes(1 << 20, 0x42));
    config.config().token_send_timeout_ms = kLongMs;
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    // CONNECTED arrives although the server reads nothing, so it marks the start of the send and
    // not its completion.
    ASSERT_TRUE(recorder.wait_for_states(OVRA_STATE_CONNECTED, 1, scaled(milliseconds(5000))));
    std::this_thread::sleep_for(milliseconds(100));  // the send backs up
    // Taken while the send is stuck, so a changed error code below can come only from what
    // followed.
    const ovra_client_stats before = client.stats();
    timed_stop(client, "the stop abandoning a token send with a minute's limit");
    const EventList events = recorder.events();
    EXPECT_EQ(
        count_events(events, [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_DISCONNECTED); }), 0u)
        << describe(events);
    EXPECT_EQ(client.stats().last_error_code, before.last_error_code) << "a stop changes no error code";
}

TEST(PromptStop, ReservationBlockedOnAFullRing) {
    Bytes frames;
    // Nobody reads in this test: with two slots, the third of these 64 frames finds the ring full.
    for (int i = 0; i < 64; ++i) append_frame(frames, Bytes(10, 7));
    TestServer server([frames](ServerConnection& c) {
        c.send(frames);
        c.hold();
    });
    TestConfig config(server.port());
    config.config().queue_capacity_messages = 2;
    config.config().queue_full_policy = OVRA_QUEUE_FULL_BLOCK;
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    // Waiting for the counter proves that the worker has met the full ring, which a fixed sleep
    // could not.
    ASSERT_TRUE(
        wait_until([&client] { return client.stats().queue_full_events >= 1; }, scaled(milliseconds(5000))));
    timed_stop(client, "the stop waking a reservation blocked on the full ring");
    const ovra_client_stats stats = client.stats();
    EXPECT_EQ(stats.messages_dropped, 0u) << "the block policy drops nothing";
    // The blocked time is counted even though the stop ended the wait and no slot came free.
    EXPECT_GT(stats.queue_full_wait_ns, 0u);
    // The two messages queued before the block are still in the ring after the stop.
    EXPECT_EQ(stats.queue_depth_messages, 2u);
}

TEST(PromptStop, IdleDispatchers) {
    TestServer server([](ServerConnection& c) { c.hold(); });
    EventRecorder recorder;
    // The same port twice gives two endpoints, hence two connections to one server.
    TestConfig config({server.port(), server.port()});
    config.record(recorder);
    config.config().on_message = [](void*, uint32_t, const uint8_t*, uint32_t) {};
    TestClient client(config);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
        // The recorder keeps its events across rounds and each round adds one CONNECTED per
        // endpoint, so the totals awaited are 2, 4 and 6.
        ASSERT_TRUE(
            recorder.wait_for_states(OVRA_STATE_CONNECTED, 2 * (round + 1), scaled(milliseconds(5000))));
        std::this_thread::sleep_for(milliseconds(30));  // every dispatcher idle
        timed_stop(client, "the stop waking the idle dispatchers");
    }
}

}  // namespace
}  // namespace ovra
