// The network worker through the public start and stop: what on_state and
// on_log see for each way a cycle can end, the counters, the backoff between
// cycles and how a stop ends each kind of wait. Servers are the in-process
// test server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "endpoint/endpoint.h"
#include "testing/client_fixture.h"
#include "testing/deadline.h"
#include "testing/test_environment.h"
#include "testing/test_server.h"

namespace {

using namespace std::chrono_literals;
using ovra::support::Bytes;
using ovra::support::Clock;
using ovra::support::elapsed_since;
using ovra::support::event_lines;
using ovra::support::EventList;
using ovra::support::EventRecorder;
using ovra::support::frame;
using ovra::support::frame_header;
using ovra::support::kTimerSlack;
using ovra::support::RecordedEvent;
using ovra::support::RefusedPort;
using ovra::support::scaled;
using ovra::support::ServerConnection;
using ovra::support::SilentPort;
using ovra::support::StalledListener;
using ovra::support::TestClient;
using ovra::support::TestConfig;
using ovra::support::TestServer;
using std::chrono::milliseconds;

// The id of the first configured endpoint. The expected texts below spell it out as "client 101",
// so they depend on this value.
const uint32_t kId = ovra::support::test_client_id(0);
// An upper limit for waits that end as soon as their condition holds. A passing test does not
// spend this time, so it can be generous.
const milliseconds kEventWait = scaled(10000ms);

// Builds the log line in the form that event_line gives it, with the level in front. The host
// appears as it was configured.
std::string connecting_to(const std::string& host, uint16_t port) {
    return "info connecting to " + host + ":" + std::to_string(port);
}

// Indices of the events that are state `state` (any code).
std::vector<std::size_t> state_positions(const EventList& events, int32_t state) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].is_state(state)) positions.push_back(i);
    }
    return positions;
}

// The lines of the first cycle of client kId: everything before its second
// CONNECTING event.
std::vector<std::string> first_cycle(const EventList& events) {
    std::vector<std::string> lines;
    int connecting = 0;
    for (const RecordedEvent& event : events) {
        if (event.client_id != kId) continue;
        // The counter moves on CONNECTING events alone, since the second operand is evaluated just
        // for those. The first one makes it 1 and is kept; the second makes it 2 and ends the loop
        // before its line is added. If there is no second one, the lines run to the end, with
        // STOPPED among them.
        if (event.is_state(OVRA_STATE_CONNECTING) && ++connecting == 2) break;
        lines.push_back(ovra::support::event_line(event));
    }
    return lines;
}

std::size_t count_states(const EventList& events, int32_t state, int32_t code) {
    return ovra::support::count_events(events,
                                       [&](const RecordedEvent& e) { return e.is_state(state, code); });
}

// A client on one endpoint whose events are recorded, each with the client's
// last-error text at the moment it was delivered.
struct RecordedClient {
    // The order matters. The recorder and the adjustments have to be in the configuration before
    // the client is built from it, and the snapshot needs the finished client. All of it is done
    // before start, when no cycle has run yet.
    explicit RecordedClient(uint16_t port, const std::function<void(TestConfig&)>& adjust = {})
        : config(port) {
        config.record(recorder);
        if (adjust) adjust(config);
        client = std::make_unique<TestClient>(config);
        TestClient* created = client.get();
        recorder.set_snapshot([created] { return created->last_error(); });
    }
    bool start() { return client->start() == OVRA_CLIENT_OK; }
    void stop() { EXPECT_EQ(client->stop(), OVRA_CLIENT_OK); }
    ovra_client_stats stats() const { return client->stats(kId); }

    // Declared before the client on purpose: members are destroyed in reverse order, so the client
    // that reports to the recorder goes first.
    EventRecorder recorder;
    TestConfig config;
    std::unique_ptr<TestClient> client;
};

// ---- one cycle -------------------------------------------------------------

TEST(NetworkWorker, ServerThatClosesGivesOneSequencePerCycle) {
    const Bytes token = {'t', 'o', 'k'};
    // Reads the whole token before the script ends and the connection closes. Closing with unread
    // data can make TCP send a reset, and the cycle would then end with an error instead of code
    // 0.
    TestServer server([&](ServerConnection& c) { c.receive(token.size()); });
    RecordedClient run(server.port(), [&](TestConfig& c) { c.token(0, token); });
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.recorder.wait_for_states(OVRA_STATE_DISCONNECTED, 3, kEventWait))
        << run.recorder.describe();
    run.stop();

    const EventList events = run.recorder.events();
    const std::vector<std::string> lines = event_lines(events, kId);
    // Two full cycles of 6 lines plus at least one more. This also guards the iterator arithmetic
    // below.
    ASSERT_GE(lines.size(), 13u) << run.recorder.describe();
    const std::vector<std::string> cycle = {
        "state CONNECTING 0",   connecting_to("127.0.0.1", server.port()),
        "state CONNECTED 0",    "info connected",
        "state DISCONNECTED 0", "info peer closed connection",
    };
    for (std::size_t first = 0; first < 12; first += cycle.size()) {
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                           lines.begin() + static_cast<std::ptrdiff_t>(first + cycle.size())),
                  cycle)
            << "cycle starting at event " << first;
    }
    EXPECT_EQ(lines.back(), "state STOPPED 0");
    EXPECT_EQ(count_states(events, OVRA_STATE_STOPPED, 0), 1u);
    EXPECT_EQ(server.received(0), token);

    const ovra_client_stats stats = run.stats();
    // One attempt is counted per CONNECTING event, and the first of them is not a reconnect, hence
    // the difference of one on the next line.
    EXPECT_EQ(stats.connect_attempts, state_positions(events, OVRA_STATE_CONNECTING).size());
    EXPECT_EQ(stats.reconnects, stats.connect_attempts - 1);
    EXPECT_EQ(stats.connected, 0u);
    // An orderly close by the peer is not an error: it leaves the code at 0, the receive errors at
    // 0 and the last-error text empty.
    EXPECT_EQ(stats.last_error_code, 0);
    EXPECT_EQ(stats.receive_errors, 0u);
    EXPECT_EQ(run.client->last_error(), "");
}

// Keeps whatever a row's peer needs alive for the test.
struct Peer {
    // A row sets one of the three pointers. The peer has to live as long as the client under test,
    // because its destruction would change how the connection ends.
    std::unique_ptr<TestServer> server;
    std::unique_ptr<RefusedPort> refused;
    std::unique_ptr<StalledListener> stalled;
    // Stays 0 when the peer could not be made; the test looks at this before it starts a client.
    uint16_t port = 0;
    std::string unavailable;  // set when this system cannot make the peer
};

// One way for a cycle to end, with what the host sees of it. Rows are filled in by position, and
// the trailing fields with defaults may be left out.
struct CycleEnd {
    const char* name;
    // A function rather than a finished peer, because the rows are built when the tests are
    // registered. Ports and servers come into being just when their own test runs.
    std::function<Peer()> make_peer;
    // May be empty, as may check_counters; both are tested before they are called.
    std::function<void(TestConfig&)> adjust;
    std::vector<std::string> after_connecting;  // the lines that follow "connecting to"
    std::string last_error;                     // "" when the text stays untouched
    // Not always the code of the DISCONNECTED event. The client's own reasons, -7 and -8, appear
    // in the event and in the last-error text while this stays 0; socket failures such as 10061
    // appear in both codes and leave the text empty.
    int32_t last_error_code;
    // Exact relation of a counter to the events, checked after the stop.
    std::function<void(const ovra_client_stats&, const EventList&)> check_counters;
    // The first warning or error arrives no earlier than this after the start.
    milliseconds report_not_before{0};
    // A message that stays readable after the connection ended.
    std::string kept_message = "";
};

Peer server_peer(ovra::support::ConnectionScript script) {
    Peer peer;
    peer.server = std::make_unique<TestServer>(std::move(script));
    peer.port = peer.server->port();
    return peer;
}

// The expected socket codes are the same numbers on each platform, with no separate values for
// systems other than Windows.
std::vector<CycleEnd> cycle_ends() {
    return {
        {"refused",
         [] {
             Peer peer;
             peer.refused = std::make_unique<RefusedPort>();
             peer.port = peer.refused->port();
             return peer;
         },
         {},
         {"state DISCONNECTED 10061", "warning connect failed, socket_error=10061"},
         "",
         10061,
         {}},
        {"payload length 1001",
         [] {
             return server_peer([](ServerConnection& c) {
                 // The header alone is enough: the length is refused as soon as it is known,
                 // without a byte of payload.
                 c.send(frame_header(1001));
                 // Keeps the server's side open, so that the disconnect seen in the events comes
                 // from the client's own decision and not from a peer that closed.
                 c.hold();
             });
         },
         {},
         {"state CONNECTED 0", "info connected", "state DISCONNECTED -7",
          "error protocol error: payload length exceeds configured maximum"},
         "client 101 received a payload length greater than 1000",
         0,
         [](const ovra_client_stats& stats, const EventList& events) {
             EXPECT_EQ(stats.protocol_errors, count_states(events, OVRA_STATE_DISCONNECTED, -7));
         }},
        {"queue full under the disconnect policy",
         [] {
             return server_peer([](ServerConnection& c) {
                 c.send(ovra::support::frames({"first", "second", "third"}));
                 c.hold();
             });
         },
         [](TestConfig& c) {
             // With one slot and no reader "first" fills the ring and "second" finds it full, so
             // the outcome does not depend on timing.
             c.config().queue_capacity_messages = 1;
             c.config().queue_full_policy = OVRA_QUEUE_FULL_DISCONNECT;
         },
         {"state CONNECTED 0", "info connected", "state DISCONNECTED -8",
          "warning message queue full; disconnecting to avoid TCP backpressure"},
         "client 101 disconnected because its message queue was full",
         0,
         [](const ovra_client_stats& stats, const EventList& events) {
             EXPECT_EQ(stats.messages_queued, 1u);  // "first"; "second" met the full ring
             EXPECT_EQ(stats.messages_dropped, count_states(events, OVRA_STATE_DISCONNECTED, -8));
         },
         0ms,
         "first"},
        {"reset by the server",
         [] {
             return server_peer([](ServerConnection& c) {
                 // Gives the client time to finish connecting and report it, so that the reset
                 // meets an established connection in its receive phase.
                 c.pause(50ms);
                 c.reset();
             });
         },
         {},
         {"state CONNECTED 0", "info connected", "state DISCONNECTED 10054",
          "warning receive failed, socket_error=10054"},
         "",
         10054,
         [](const ovra_client_stats& stats, const EventList& events) {
             EXPECT_EQ(stats.receive_errors, count_states(events, OVRA_STATE_DISCONNECTED, 10054));
         }},
        {"token send timed out",
         [] {
             Peer peer;
             // The listener is created with 262144, a quarter of the 1048576 token bytes
             // configured below. On failure the pointer is empty, the reason goes into
             // `unavailable` and the port stays 0.
             peer.stalled = StalledListener::create(1048576 / 4, peer.unavailable);
             if (peer.stalled) peer.port = peer.stalled->port();
             return peer;
         },
         [](TestConfig& c) {
             c.token(0, Bytes(1048576, 0x42));
             // The row's last field expects the report no earlier than 300 ms after the start. It
             // has to be changed together with this timeout.
             c.config().token_send_timeout_ms = 300;
         },
         // The warning comes before the state here.
         {"state CONNECTED 0", "info connected", "warning token send failed, socket_error=10060",
          "state DISCONNECTED 10060"},
         "",
         10060,
         {},
         300ms},
    };
}

// A row as the test output names it.
void PrintTo(const CycleEnd& row, std::ostream* out) {
    *out << row.name;
}

// One test per row, named after it, so that a row whose peer cannot be made
// here is reported as skipped.
class NetworkWorkerCycleEnd : public ::testing::TestWithParam<CycleEnd> {};

TEST_P(NetworkWorkerCycleEnd, HowACycleEndsAsTheCallbacksSeeIt) {
    const CycleEnd& row = GetParam();
    // Declared before the client, so it is destroyed after it and stays reachable for the whole
    // test.
    Peer peer = row.make_peer();
    if (peer.port == 0) {
#ifdef _WIN32
        GTEST_SKIP() << row.name << ": " << peer.unavailable;
#else
        // Outside Windows each peer is expected to be available, so a missing one is a failure
        // there and not a skip.
        FAIL() << "no peer: " << peer.unavailable;
#endif
    }
    // One cycle only: a long backoff keeps the second from starting, and
    // the stop ends that wait.
    RecordedClient run(peer.port, [&row](TestConfig& c) {
        // Runs before the two delays are set, so a row cannot shorten the backoff that keeps the
        // test to one cycle.
        if (row.adjust) row.adjust(c);
        c.config().reconnect_initial_delay_ms = 60000;
        c.config().reconnect_max_delay_ms = 60000;
    });
    std::vector<std::string> expected = {"state CONNECTING 0", connecting_to("127.0.0.1", peer.port)};
    expected.insert(expected.end(), row.after_connecting.begin(), row.after_connecting.end());
    // Taken before start, so the measured time includes the whole cycle and the lower bound
    // further down is not missed by a few moments.
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(run.start());
    // Waits for the number of lines and not for their content. A wrong line then shows up in the
    // comparison below with both lists printed, instead of as a timeout.
    ASSERT_TRUE(run.recorder.wait_for(kEventWait, [&](const EventList& events) {
        return events.size() >= expected.size();
    })) << run.recorder.describe();
    run.stop();
    const EventList events = run.recorder.events();
    // Added after the wait, because this event comes only with the stop. A refused connect gives 5
    // lines in all, the other rows 7.
    expected.push_back("state STOPPED 0");
    // A copy, since the branch for Wine may replace it with 0.
    int32_t expected_code = row.last_error_code;
#ifdef _WIN32
    // Under Wine a reset can arrive as an orderly close.
    if (expected_code == 10054 && events.size() == expected.size() &&
        events[4].is_state(OVRA_STATE_DISCONNECTED, 0)) {
        std::printf("[  NOTE    ] the reset arrived as an orderly close\n");
        expected[4] = "state DISCONNECTED 0";
        expected[5] = "info peer closed connection";
        // Also turns off the row's counter check below, which runs only while this value equals
        // the row's own: an orderly close is not a receive error.
        expected_code = 0;
    }
#endif
    EXPECT_EQ(event_lines(events, kId), expected) << run.recorder.describe();
    EXPECT_EQ(run.client->last_error(), row.last_error);
    const ovra_client_stats stats = run.stats();
    EXPECT_EQ(stats.connect_attempts, 1u);
    EXPECT_EQ(stats.reconnects, 0u);
    EXPECT_EQ(stats.last_error_code, expected_code);
    if (row.check_counters && expected_code == row.last_error_code) row.check_counters(stats, events);

    // Finds the first log event above the info level, which is the report of the failure. There is
    // none when the reset arrived as an orderly close, hence the check for the end.
    const auto report = std::find_if(events.begin(), events.end(), [](const RecordedEvent& e) {
        return e.kind == RecordedEvent::Kind::log && e.value != OVRA_LOG_INFO;
    });
    if (report != events.end()) {
        // The last-error text is in place before the log line of the same report.
        if (!row.last_error.empty()) {
            // The snapshot was taken while the event was being delivered, so it shows what a host
            // would read from inside its log callback.
            EXPECT_EQ(report->snapshot, row.last_error);
        }
        // Delivery comes after posting, so this lower bound holds under any load.
        EXPECT_GE(report->at - start, row.report_not_before - kTimerSlack);
    }
    if (!row.kept_message.empty()) {
        // Reads after the stop and without waiting: a message that was queued before the
        // disconnect has to outlast both.
        const std::optional<Bytes> kept = run.client->read(kId, 0ms);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, ovra::support::to_bytes(row.kept_message));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, NetworkWorkerCycleEnd, ::testing::ValuesIn(cycle_ends()),
                         [](const ::testing::TestParamInfo<CycleEnd>& row) {
                             // Turns the row name into a valid test name, for example "payload
                             // length 1001" into payload_length_1001. Two rows may not differ in
                             // punctuation alone, since their names would then be equal.
                             std::string name = row.param.name;
                             for (char& c : name) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST(NetworkWorker, UnresolvableHostReportsTheResolverCode) {
    if (!ovra::support::hermetic_names()) GTEST_SKIP() << ovra::support::kNeedsHermeticNames;
    // The port is never reached, since the cycle ends at the name lookup; it only shows up in the
    // log line.
    RecordedClient run(4242, [](TestConfig& c) { c.host(0, "ovra-missing.test"); });
    ASSERT_TRUE(run.start());
    // The second DISCONNECTED proves that the first cycle is complete, including the warning that
    // follows its own DISCONNECTED.
    ASSERT_TRUE(run.recorder.wait_for_states(OVRA_STATE_DISCONNECTED, 2, kEventWait))
        << run.recorder.describe();
    run.stop();
    const EventList events = run.recorder.events();
    const std::vector<std::string> expected = {
        "state CONNECTING 0", "info connecting to ovra-missing.test:4242", "state DISCONNECTED 11001",
        "warning host resolution failed, resolver_error=11001"};
    EXPECT_EQ(first_cycle(events), expected) << run.recorder.describe();
    const std::string text = "client 101 failed to resolve host ovra-missing.test: 11001";
    // Unlike a refused connect, a failed lookup sets the last-error text, and the text carries the
    // resolver's code.
    EXPECT_EQ(run.client->last_error(), text);
    const ovra_client_stats stats = run.stats();
    EXPECT_EQ(stats.last_error_code, 11001);
    EXPECT_EQ(stats.connect_attempts, count_states(events, OVRA_STATE_DISCONNECTED, 11001));
    EXPECT_EQ(stats.reconnects, stats.connect_attempts - 1);
    for (const RecordedEvent& event : events) {
        if (event.kind == RecordedEvent::Kind::log && event.value == OVRA_LOG_WARNING) {
            EXPECT_EQ(event.snapshot, text);
            // Checks the first warning only, which is enough to show that the text was in place
            // before the log line was delivered.
            break;
        }
    }
}

TEST(NetworkWorker, HostNameFromTheHostsFileConnects) {
    if (!ovra::support::hermetic_names()) GTEST_SKIP() << ovra::support::kNeedsHermeticNames;
    // The server keeps the connection until the client closes it, so no second cycle can begin
    // before the stop.
    TestServer server([](ServerConnection& c) { c.receive_until_closed(); });
    RecordedClient run(server.port(), [](TestConfig& c) { c.host(0, "ovra-local.test"); });
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.recorder.wait_for_states(OVRA_STATE_CONNECTED, 1, kEventWait)) << run.recorder.describe();
    run.stop();
    const std::vector<std::string> lines = event_lines(run.recorder.events(), kId);
    ASSERT_GE(lines.size(), 3u);
    // The log line has to name the host as configured and not the address it resolved to.
    EXPECT_EQ(lines[1], connecting_to("ovra-local.test", server.port()));
    EXPECT_EQ(lines[2], "state CONNECTED 0");
}

// ---- messages and token ----------------------------------------------------

TEST(NetworkWorker, DeliversFramesHoweverTheServerWritesThem) {
    // The zero byte in the middle shows that the token is sent by its length and not as a C
    // string.
    const Bytes token = {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2};
    std::vector<Bytes> payloads = {ovra::support::to_bytes("whole"), ovra::support::to_bytes("split")};
    Bytes many;
    for (std::size_t i = 0; i < 200; ++i) {
        // The lengths cover the allowed range unevenly: i = 0 gives an empty payload, i = 27 gives
        // 999, and i = 28 gives 1036 mod 1001 = 35. The remainder keeps each of them at 1000 or
        // below, the largest length a frame may have.
        payloads.push_back(ovra::support::pattern((i * 37) % 1001, static_cast<uint8_t>(i)));
        ovra::support::append_frame(many, payloads.back());
    }
    TestServer server([&](ServerConnection& c) {
        // The token comes first in the protocol. If it does not arrive in full the script ends,
        // and the read below fails instead of hanging.
        if (!c.receive(token.size())) return;
        c.send(frame(payloads[0]));
        c.send_in_pieces(frame(payloads[1]), 1);  // one byte per write
        c.send(many);                             // 200 frames in one write
        c.receive_until_closed();
    });
    RecordedClient run(server.port(), [&](TestConfig& c) {
        c.token(0, token);
        // More than the 202 messages sent, so the ring cannot fill up however slowly this thread
        // reads.
        c.config().queue_capacity_messages = 256;
    });
    ASSERT_TRUE(run.start());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const std::optional<Bytes> message = run.client->read(kId, kEventWait);
        ASSERT_TRUE(message.has_value()) << "message " << i;
        // The comparison by index checks order as well as content over all three ways of writing.
        ASSERT_EQ(*message, payloads[i]) << "message " << i;
    }
    EXPECT_EQ(run.stats().connected, 1u) << "the server still holds the connection";
    run.stop();
    EXPECT_EQ(run.stats().connected, 0u);
    // The server's record of received bytes is complete once its script has seen the close, so
    // this wait has to come before the comparison.
    ASSERT_TRUE(server.wait_for_script_end(0, kEventWait));
    EXPECT_EQ(server.received(0), token) << "the token once and nothing else";
    const ovra_client_stats stats = run.stats();
    std::size_t bytes = 0;
    // The byte counter covers the frame headers as well, 4 bytes for each message, including the
    // empty one.
    for (const Bytes& payload : payloads) bytes += 4 + payload.size();
    EXPECT_EQ(stats.bytes_received, bytes);
    EXPECT_EQ(stats.frames_received, payloads.size());
    EXPECT_EQ(stats.messages_delivered, payloads.size());
    EXPECT_NE(stats.last_receive_unix_ns, 0u);
}

TEST(NetworkWorker, AConnectionThatEndsMidFrameLosesOnlyThatFrame) {
    const Bytes cut_short =
        ovra::support::concat({frame("a"), frame_header(10), ovra::support::to_bytes("abc")});
    // One script per connection: the first ends after 3 of the 10 announced payload bytes, the
    // second serves the reconnect and stays open.
    TestServer server({[&](ServerConnection& c) { c.send(cut_short); },
                       ovra::support::scripts::send_then_hold(frame("b"))});
    RecordedClient run(server.port());
    ASSERT_TRUE(run.start());
    // Reading "b" waits through the disconnect and the backoff, so its arrival proves that the
    // next connection starts decoding at a frame boundary.
    for (const char* expected : {"a", "b"}) {
        const std::optional<Bytes> message = run.client->read(kId, kEventWait);
        ASSERT_TRUE(message.has_value()) << expected;
        EXPECT_EQ(*message, ovra::support::to_bytes(expected));
    }
    run.stop();
    const ovra_client_stats stats = run.stats();
    EXPECT_EQ(stats.frames_received, 2u);
    EXPECT_EQ(stats.messages_queued, 2u);
    // The bytes of the unfinished frame are counted although it gives no message: 5 + 4 + 3 = 12
    // from the first connection and 5 from the second, 17 in all.
    EXPECT_EQ(stats.bytes_received, cut_short.size() + 5);
    EXPECT_FALSE(run.client->read(kId, 0ms).has_value()) << "nothing of the cut frame reaches the host";
    const std::vector<std::string> lines = event_lines(run.recorder.events(), kId);
    ASSERT_GE(lines.size(), 6u);
    // The sixth-line pattern of a normal close holds here too: an end in the middle of a frame is
    // reported with code 0 and not as a protocol error.
    EXPECT_EQ(lines[4], "state DISCONNECTED 0");
}

// ---- backoff ---------------------------------------------------------------

// When CONNECTING number n (1-based) may arrive at the earliest after the
// start: the sum of the bases of the waits before it. A delivery can only be
// later than its posting, so this bound holds however loaded the machine is.
milliseconds earliest(const std::vector<uint32_t>& bases, std::size_t n) {
    uint64_t sum = 0;
    // The first CONNECTING has no wait before it and gives 0; with bases 100, 200, 400 the third
    // gives 300. n may be at most one more than the number of bases, or the index would run past
    // them.
    for (std::size_t i = 0; i + 1 < n; ++i) sum += bases[i];
    return milliseconds(sum);
}

TEST(NetworkWorker, WaitsGrowBetweenCyclesOfAServerThatClosesAtOnce) {
    // An empty script closes the connection as soon as it is accepted. No frame arrives, so each
    // cycle counts as a failure and the delay keeps growing.
    TestServer server([](ServerConnection&) {});
    RecordedClient run(server.port(), [](TestConfig& c) {
        c.config().reconnect_initial_delay_ms = 100;
        c.config().reconnect_max_delay_ms = 800;
    });
    // The delay doubles from 100 and stays at the maximum of 800. Five waits lie between six
    // CONNECTING events, and the sixth comes after 2300 ms at the earliest.
    const std::vector<uint32_t> bases = {100, 200, 400, 800, 800};
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.recorder.wait_for_states(OVRA_STATE_CONNECTING, 6, kEventWait))
        << run.recorder.describe();
    run.stop();
    const EventList events = run.recorder.events();
    const std::vector<std::size_t> connecting = state_positions(events, OVRA_STATE_CONNECTING);
    for (std::size_t n = 1; n <= 6; ++n) {
        const auto at = events[connecting[n - 1]].at - start;
        EXPECT_GE(at, earliest(bases, n) - kTimerSlack) << "CONNECTING " << n << "\n"
                                                        << run.recorder.describe();
        // The jitter adds at most a quarter; the rest is generous room.
        EXPECT_LE(at, earliest(bases, n) * 5 / 4 + scaled(3000ms)) << "CONNECTING " << n;
    }
    // One CONNECTING, CONNECTED, DISCONNECTED 0 per cycle, in this order.
    std::vector<std::string> states;
    for (const RecordedEvent& event : ovra::support::only_states(events)) {
        states.push_back(ovra::support::event_line(event));
    }
    // Looks at the first 15 states, which are five whole cycles. The sixth CONNECTING has been
    // seen, so these are complete whatever the stop interrupts.
    for (std::size_t i = 0; i + 3 <= 15; i += 3) {
        EXPECT_EQ(states[i], "state CONNECTING 0");
        EXPECT_EQ(states[i + 1], "state CONNECTED 0");
        EXPECT_EQ(states[i + 2], "state DISCONNECTED 0");
    }
}

TEST(NetworkWorker, AConnectionWithAFrameRestartsTheBackoff) {
    // Connections 0..4 end without a frame (2 after a long pause, which must
    // not count as stable without a frame); 5 delivers one empty frame and
    // is stable since stable_connection_ms is 0; 6 and later close at once.
    std::vector<ovra::support::ConnectionScript> scripts(5, [](ServerConnection&) {});
    // Replaces the script at index 2. The two pushed afterwards get the indices 5 and 6.
    scripts[2] = [](ServerConnection& c) { c.pause(300ms); };
    scripts.push_back([](ServerConnection& c) { c.send(frame(Bytes())); });
    scripts.push_back([](ServerConnection&) {});
    TestServer server(scripts);
    RecordedClient run(server.port(), [](TestConfig& c) {
        c.config().reconnect_initial_delay_ms = 100;
        // High enough that the cap plays no part: a sixth failure would really wait 3200 ms, which
        // is what makes the reset visible.
        c.config().reconnect_max_delay_ms = 6400;
        c.config().stable_connection_ms = 0;
    });
    const std::vector<uint32_t> bases = {100, 200, 400, 800, 1600};
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.recorder.wait_for_states(OVRA_STATE_CONNECTING, 7, scaled(20000ms)))
        << run.recorder.describe();
    run.stop();
    const EventList events = run.recorder.events();
    const std::vector<std::size_t> connecting = state_positions(events, OVRA_STATE_CONNECTING);
    const std::vector<std::size_t> disconnected = state_positions(events, OVRA_STATE_DISCONNECTED);
    // Guards the index 5 used below; the wait for seven CONNECTING events already covers index 6
    // of the other list.
    ASSERT_GE(disconnected.size(), 6u);

    // Five failures in a row: the sixth cycle begins after all five waits.
    EXPECT_GE(events[connecting[5]].at - start, earliest(bases, 6) - kTimerSlack) << run.recorder.describe();
    EXPECT_EQ(run.stats().frames_received, 1u);
    // After the stable sixth connection the wait is the initial 100 ms (up to
    // 125 with jitter), not the 3200 ms that a sixth failure would wait.
    const auto wait_after_stable = events[connecting[6]].at - events[disconnected[5]].at;
    // Before scaling the limit is 125 + 1500 = 1625 ms, about half of the 3200 ms that a delay
    // without the reset would take.
    EXPECT_LT(wait_after_stable, milliseconds(125) + scaled(1500ms)) << run.recorder.describe();
}

// ---- stopping --------------------------------------------------------------

TEST(NetworkWorker, StopDuringALongBackoffReturnsPromptly) {
    RefusedPort refused;
    RecordedClient run(refused.port(), [](TestConfig& c) {
        c.config().reconnect_initial_delay_ms = 30000;
        c.config().reconnect_max_delay_ms = 30000;
    });
    ASSERT_TRUE(run.start());
    // The warning is the last event of a refused cycle, so once it is the newest one nothing but
    // the 30 s wait is ahead. The check for an empty list has to come first because back() needs
    // an element.
    ASSERT_TRUE(run.recorder.wait_for(kEventWait, [](const EventList& events) {
        return !events.empty() &&
               events.back().is_log(OVRA_LOG_WARNING, "connect failed, socket_error=10061");
    })) << run.recorder.describe();
    // The count stays valid until the stop, since the next cycle is at least 30 s away.
    const std::size_t before_stop = run.recorder.events().size();
    const Clock::time_point stop_start = Clock::now();
    // A stop that does not wake the backoff wait would take its 30 s.
    ovra::support::returns_within(scaled(6000ms), "the stop waking the 30 s backoff wait",
                                  [&run] { run.stop(); });
    // The tighter limit. The guard above keeps a stop that hangs from holding up the whole run;
    // this line checks that it was prompt.
    EXPECT_LT(elapsed_since(stop_start), scaled(2000ms));
    const EventList events = run.recorder.events();
    // Exactly one event is added, so waking the wait must not start another cycle or report an
    // error.
    ASSERT_EQ(events.size(), before_stop + 1) << run.recorder.describe();
    EXPECT_TRUE(events.back().is_state(OVRA_STATE_STOPPED, 0));
    EXPECT_EQ(run.stats().connect_attempts, 1u);
}

// Waits until the endpoint's worker has registered a socket.
bool wait_for_registered_socket(TestClient& client) {
    const Clock::time_point start = Clock::now();
    while (elapsed_since(start) < kEventWait) {
        if (client.endpoint().socket.get() != ovra::net::kInvalidSocket) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(NetworkWorker, StopDuringAConnectThatNeverCompletesReturnsPromptly) {
    std::string reason;
    std::unique_ptr<SilentPort> silent = SilentPort::create(reason);
    if (!silent) GTEST_SKIP() << "no unanswered port on this system: " << reason;
    // The long timeout leaves the stop as the one thing that can end the connect within the limit
    // checked below.
    RecordedClient run(silent->port(), [](TestConfig& c) { c.config().connect_timeout_ms = 60000; });
    ASSERT_TRUE(run.start());
    // Without this the stop could arrive before there is a connect to interrupt, and the test
    // would pass without exercising it.
    ASSERT_TRUE(wait_for_registered_socket(*run.client));
    const Clock::time_point stop_start = Clock::now();
    run.stop();
    EXPECT_LT(elapsed_since(stop_start), scaled(2000ms));
    // No DISCONNECTED event and no warning: the cycle goes straight from the attempt to STOPPED.
    const std::vector<std::string> expected = {"state CONNECTING 0",
                                               connecting_to("127.0.0.1", silent->port()), "state STOPPED 0"};
    EXPECT_EQ(event_lines(run.recorder.events(), kId), expected) << "an abandoned connect reports nothing";
    EXPECT_EQ(run.stats().last_error_code, 0);
    // The stop has to leave no socket registered, or a later user of the endpoint would find a
    // handle that is no longer in use.
    EXPECT_EQ(run.client->endpoint().socket.get(), ovra::net::kInvalidSocket);
}

TEST(NetworkWorker, StopDuringABlockedTokenSendReportsNothing) {
    std::string reason;
    std::unique_ptr<StalledListener> stalled = StalledListener::create(1048576 / 4, reason);
#ifdef _WIN32
    // The listener cannot be made on each Windows system, so its absence skips the test there;
    // elsewhere it is a failure.
    if (!stalled) GTEST_SKIP() << reason;
#else
    ASSERT_TRUE(stalled) << reason;
#endif
    RecordedClient run(stalled->port(), [](TestConfig& c) {
        c.token(0, Bytes(1048576, 0x42));
        // Far longer than the limit on the stop, so a send that merely ran into its timeout could
        // not pass for one that was interrupted.
        c.config().token_send_timeout_ms = 60000;
    });
    ASSERT_TRUE(run.start());
    // CONNECTED is reported before the token is sent, so from here on the worker is in the send or
    // about to enter it. The 1 MiB token cannot be finished because the peer does not take it all.
    ASSERT_TRUE(run.recorder.wait_for_states(OVRA_STATE_CONNECTED, 1, kEventWait)) << run.recorder.describe();
    const Clock::time_point stop_start = Clock::now();
    run.stop();
    EXPECT_LT(elapsed_since(stop_start), scaled(2000ms));
    const std::vector<std::string> expected = {"state CONNECTING 0",
                                               connecting_to("127.0.0.1", stalled->port()),
                                               "state CONNECTED 0", "info connected", "state STOPPED 0"};
    EXPECT_EQ(event_lines(run.recorder.events(), kId), expected) << "a token send cut short reports nothing";
    EXPECT_EQ(run.stats().last_error_code, 0);
    EXPECT_EQ(run.stats().connected, 0u);
}

// ---- several endpoints and restarts ----------------------------------------

TEST(NetworkWorker, EndpointsReportIndependentlyAndARestartCountsAReconnect) {
    RefusedPort refused;
    TestServer closing([](ServerConnection&) {});
    TestServer over_long([](ServerConnection& c) {
        // The largest length the header can hold. It has to be refused like 1001, with code -7.
        c.send(frame_header(0xFFFFFFFFu));
        c.hold();
    });
    // Declared before the configuration and the client that report to it, so it outlives both.
    EventRecorder recorder;
    // The order of the ports gives the endpoints their index, which the ids and the expected codes
    // below rely on.
    TestConfig config({refused.port(), closing.port(), over_long.port()});
    config.record(recorder);
    TestClient client(config);
    ASSERT_TRUE(client.valid());

    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    // True once each of the three clients has at least one DISCONNECTED event with any code. The
    // codes are compared later, so a wrong one fails with a message and not by timeout.
    const auto each_disconnected_once = [](const EventList& events) {
        for (std::size_t i = 0; i < 3; ++i) {
            const uint32_t id = ovra::support::test_client_id(i);
            if (ovra::support::count_events(events, [id](const RecordedEvent& e) {
                    return e.client_id == id && e.is_state(OVRA_STATE_DISCONNECTED);
                }) == 0) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(recorder.wait_for(kEventWait, each_disconnected_once)) << recorder.describe();
    ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);

    const EventList events = recorder.events();
    const int32_t expected_codes[] = {10061, 0, -7};
    for (std::size_t i = 0; i < 3; ++i) {
        const uint32_t id = ovra::support::test_client_id(i);
        const std::vector<std::string> lines = event_lines(events, id);
        const std::string disconnected = "state DISCONNECTED " + std::to_string(expected_codes[i]);
        // Looks for the line instead of comparing whole lists: the endpoints run their cycles
        // independently, and how many each completes before the stop varies.
        EXPECT_NE(std::find(lines.begin(), lines.end(), disconnected), lines.end()) << "client " << id << "\n"
                                                                                    << recorder.describe();
        EXPECT_EQ(lines.back(), "state STOPPED 0") << "client " << id;
        // One stop gives one STOPPED per client, however many cycles came before it.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "state STOPPED 0"), 1) << "client " << id;
    }

    // The first cycle after a restart counts as a reconnect.
    const uint64_t attempts_before = client.stats(ovra::support::test_client_id(0)).connect_attempts;
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    // The recorder still holds the events of the first run. An attempt gives at most one
    // DISCONNECTED, so more of them than earlier attempts means that a cycle of the second run has
    // ended.
    ASSERT_TRUE(recorder.wait_for(kEventWait, [&](const EventList& all) {
        return ovra::support::count_events(all, [](const RecordedEvent& e) {
                   return e.client_id == ovra::support::test_client_id(0) &&
                          e.is_state(OVRA_STATE_DISCONNECTED);
               }) > attempts_before;
    })) << recorder.describe();
    ASSERT_EQ(client.stop(), OVRA_CLIENT_OK);
    const ovra_client_stats stats = client.stats(ovra::support::test_client_id(0));
    EXPECT_GT(stats.connect_attempts, attempts_before);
    // The counters carry on over the restart, and just the very first attempt is exempt. With 2
    // attempts before the restart and 1 after it, there are 3 attempts and 2 reconnects.
    EXPECT_EQ(stats.reconnects, stats.connect_attempts - 1);
    EXPECT_EQ(stats.last_error_code, 10061);
}

}  // namespace
