// A stop returns promptly in every state of a connection even when each
// readiness wait may last a minute: the wait itself has to end on the stop.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "testing/client_fixture.h"
#include "testing/test_server.h"

namespace ovra {
namespace {

using namespace support;

constexpr uint32_t kMinuteMs = 60000;
const milliseconds kPromptStop{200};
const milliseconds kSettle{5000};

// The server side of one situation, kept alive for the test's length.
struct Peer {
    std::shared_ptr<void> owner;  // null: this system cannot make the peer
    uint16_t port = 0;
    Bytes token;
    int32_t reached_state = 0;  // once posted, the worker heads for the wait
    // True once the worker is in the wait (beyond reached_state).
    std::function<bool()> settled = [] { return true; };
};

struct Situation {
    const char* name;
    std::function<Peer(std::string& reason)> make;
};

Peer connect_never_completes(std::string& reason) {
    Peer peer;
    std::shared_ptr<SilentPort> silent = SilentPort::create(reason);
    if (!silent) return peer;
    peer.port = silent->port();
    peer.owner = silent;
    peer.reached_state = OVRA_STATE_CONNECTING;
    return peer;
}

Peer token_send_backs_up(std::string& reason) {
    Peer peer;
    std::shared_ptr<StalledListener> stalled = StalledListener::create(1 << 20, reason);
    if (!stalled) return peer;
    peer.port = stalled->port();
    peer.owner = stalled;
    peer.token = Bytes(1 << 20, 0x42);  // the largest token, far beyond the stalled window
    peer.reached_state = OVRA_STATE_CONNECTED;
    return peer;
}

Peer idle_connection(std::string&) {
    Peer peer;
    auto server = std::make_shared<TestServer>(scripts::read_token_send_wait(4, Bytes()));
    peer.port = server->port();
    peer.owner = server;
    peer.token = Bytes(4, 0x17);
    peer.reached_state = OVRA_STATE_CONNECTED;
    peer.settled = [raw = server.get()] { return raw->wait_for_received(0, 4, scaled(kSettle)); };
    return peer;
}

void PrintTo(const Situation& situation, std::ostream* out) {
    *out << situation.name;
}

class StopWithLongPollInterval : public ::testing::TestWithParam<Situation> {};

TEST_P(StopWithLongPollInterval, ReturnsPromptlyAndReportsNothing) {
    std::string reason;
    const Peer peer = GetParam().make(reason);
    if (!peer.owner) GTEST_SKIP() << reason;

    EventRecorder recorder;
    TestConfig config(peer.port);
    config.token(0, peer.token);
    config.record(recorder);
    config.config().poll_interval_ms = kMinuteMs;
    config.config().connect_timeout_ms = kMinuteMs;
    config.config().token_send_timeout_ms = kMinuteMs;
    TestClient client(config);
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_TRUE(recorder.wait_for_states(peer.reached_state, 1, scaled(kSettle))) << recorder.describe();
    ASSERT_TRUE(peer.settled());
    std::this_thread::sleep_for(milliseconds(150));  // well inside the wait
    const ovra_client_stats before = client.stats();

    const auto started = Clock::now();
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
    const milliseconds took = elapsed_since(started);
    EXPECT_LT(took, scaled(kPromptStop)) << "the stop took " << took.count() << " ms";

    const EventList events = recorder.events();
    EXPECT_EQ(
        count_events(events, [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_DISCONNECTED); }), 0u)
        << describe(events);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().is_state(OVRA_STATE_STOPPED, 0)) << describe(events);
    const ovra_client_stats after = client.stats();
    EXPECT_EQ(after.last_error_code, before.last_error_code);
    EXPECT_EQ(after.connected, 0u);
    EXPECT_EQ(after.connect_attempts, 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryWait, StopWithLongPollInterval,
                         ::testing::Values(Situation{"ConnectThatNeverCompletes", connect_never_completes},
                                           Situation{"TokenSendToAServerThatReadsNothing",
                                                     token_send_backs_up},
                                           Situation{"IdleConnection", idle_connection}),
                         [](const ::testing::TestParamInfo<Situation>& param) { return param.param.name; });

}  // namespace
}  // namespace ovra
