// The network worker over a socket layer that injects faults loopback never
// produces: each fault ends in its event, counter and text, or is retried
// without a trace; no wait outlasts a stop; nothing is left open.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault_injecting_sockets.h"
#include "testing/client_fixture.h"
#include "testing/deadline.h"
#include "testing/test_server.h"

namespace ovra {
namespace {

using namespace support;
using net::faults::Action;
using net::faults::Call;
using net::faults::Fault;
using net::faults::kEveryCall;

constexpr int32_t kInterrupted = 10004;   // WSAEINTR
constexpr int32_t kNoBuffers = 10055;     // WSAENOBUFS
constexpr int32_t kNoOption = 10042;      // WSAENOPROTOOPT
constexpr int32_t kNetworkDown = 10050;   // WSAENETDOWN
constexpr int32_t kReset = 10054;         // WSAECONNRESET
constexpr int32_t kRefused = 10061;       // WSAECONNREFUSED
constexpr int32_t kWouldBlock = 10035;    // WSAEWOULDBLOCK
constexpr int32_t kTimedOut = 10060;      // WSAETIMEDOUT
constexpr int32_t kHostNotFound = 11001;  // WSAHOST_NOT_FOUND
constexpr uint32_t kMinuteMs = 60000;
const uint32_t kId = test_client_id(0);
const milliseconds kSettle{10000};
const milliseconds kPromptStop{200};

const Bytes kToken(64, 0x5A);

// Every test starts and ends without a script, and leaves no socket and no
// wake-up channel open behind its client.
class SocketFaults : public ::testing::Test {
protected:
    void SetUp() override {
        net::faults::clear();
        sockets_ = net::faults::open_sockets();
        wakes_ = net::faults::open_wake_signals();
    }
    void TearDown() override {
        net::faults::clear();
        EXPECT_EQ(net::faults::open_sockets(), sockets_) << "sockets left open";
        EXPECT_EQ(net::faults::open_wake_signals(), wakes_) << "wake-up channels left open";
    }

private:
    long sockets_ = 0;
    long wakes_ = 0;
};

// The lines of the first cycle after its CONNECTING and "connecting to"
// events: everything up to the second CONNECTING, or to the end.
std::vector<std::string> first_cycle(const EventList& events) {
    std::vector<std::string> lines = event_lines(events, kId);
    std::size_t end = 2;
    while (end < lines.size() && lines[end] != "state CONNECTING 0") ++end;
    return std::vector<std::string>(lines.begin() + 2, lines.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

// ---- faults that end a cycle, or leave a trace in it -----------------------

struct Reported {
    const char* name;
    Fault fault;
    std::vector<std::string> first_cycle;  // after "connecting to"
    uint64_t receive_errors;
    uint64_t cycles;  // 2 when the fault ends its cycle
};

void PrintTo(const Reported& reported, std::ostream* out) {
    *out << reported.name;
}

const std::string kConnected[] = {"state CONNECTED 0", "info connected"};

std::vector<std::string> connect_failed(int32_t code) {
    const std::string text = std::to_string(code);
    return {"state DISCONNECTED " + text, "warning connect failed, socket_error=" + text};
}

std::vector<std::string> warned_then_connected(const std::string& warning, int32_t code) {
    return {"warning " + warning + std::to_string(code), kConnected[0], kConnected[1], "state STOPPED 0"};
}

std::vector<std::string> receive_failed(int32_t code) {
    const std::string text = std::to_string(code);
    return {kConnected[0], kConnected[1], "state DISCONNECTED " + text,
            "warning receive failed, socket_error=" + text};
}

Fault fail(Call call, int32_t code, unsigned events = 0) {
    Fault fault{call, Action::fail};
    fault.code = code;
    fault.events = events;
    return fault;
}

Fault poll_action(Action action, unsigned events, unsigned times = 1) {
    Fault fault{Call::poll, action};
    fault.events = events;
    fault.times = times;
    return fault;
}

class ReportedFault : public SocketFaults, public ::testing::WithParamInterface<Reported> {};

TEST_P(ReportedFault, EndsInItsEventsAndCounters) {
    const Reported& reported = GetParam();
    TestServer server([](ServerConnection& c) {
        if (c.receive(kToken.size())) c.receive_until_closed();
    });
    EventRecorder recorder;
    TestConfig config(server.port());
    config.token(0, kToken);
    config.record(recorder);
    config.config().poll_interval_ms = kMinuteMs;
    net::faults::script({reported.fault});
    {
        TestClient client(config);
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
        // The fault's cycle is over once the cycle after it, if any, has
        // connected and sent its token.
        ASSERT_TRUE(wait_until(
            [&] {
                const std::size_t last = server.connection_count();
                const ovra_client_stats stats = client.stats();
                return last > 0 && server.received(last - 1).size() == kToken.size() &&
                       stats.connected == 1 && stats.connect_attempts == reported.cycles;
            },
            scaled(kSettle)))
            << recorder.describe();
        EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
        EXPECT_EQ(first_cycle(recorder.events()), reported.first_cycle)
            << joined(first_cycle(recorder.events()));
        const ovra_client_stats stats = client.stats();
        EXPECT_EQ(stats.receive_errors, reported.receive_errors);
        if (reported.fault.call == Call::get_receive_buffer) {
            EXPECT_EQ(stats.actual_socket_receive_buffer_bytes, 0u) << "a failed read-back stores nothing";
        } else {
            EXPECT_GT(stats.actual_socket_receive_buffer_bytes, 0u);
        }
    }
    EXPECT_EQ(net::faults::played(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, ReportedFault,
    ::testing::Values(
        Reported{"SocketCreationOutOfBuffers", fail(Call::open_socket, kNoBuffers),
                 connect_failed(kNoBuffers), 0, 2},
        Reported{"SocketCreationInterrupted", fail(Call::open_socket, kInterrupted),
                 connect_failed(kInterrupted), 0, 2},
        Reported{"NonBlockingModeInterrupted", fail(Call::set_nonblocking, kInterrupted),
                 connect_failed(kInterrupted), 0, 2},
        Reported{"PendingErrorUnreadable", fail(Call::pending_error, kInterrupted),
                 connect_failed(kInterrupted), 0, 2},
        Reported{"ConnectWaitFails", fail(Call::poll, kNetworkDown, net::kPollWritable),
                 connect_failed(kNetworkDown), 0, 2},
        Reported{"ReceiveBufferRefused", fail(Call::set_receive_buffer, kNoOption),
                 warned_then_connected("failed to set SO_RCVBUF, socket_error=", kNoOption), 0, 1},
        Reported{"ReceiveBufferUnreadable",
                 fail(Call::get_receive_buffer, kNoOption),
                 {kConnected[0], kConnected[1], "state STOPPED 0"},
                 0,
                 1},
        Reported{"KeepAliveRefused", fail(Call::enable_keepalive, kNoOption),
                 warned_then_connected("failed to enable SO_KEEPALIVE, socket_error=", kNoOption), 0, 1},
        Reported{"KeepAliveTuningInterrupted", fail(Call::tune_keepalive, kInterrupted),
                 warned_then_connected("failed to tune TCP keepalive, socket_error=", kInterrupted), 0, 1},
        Reported{"NoDelayInterrupted", fail(Call::set_no_delay, kInterrupted),
                 warned_then_connected("failed to set TCP_NODELAY, socket_error=", kInterrupted), 0, 1},
        Reported{"TokenSendFails",
                 fail(Call::send, kReset),
                 {kConnected[0], kConnected[1], "warning token send failed, socket_error=10054",
                  "state DISCONNECTED 10054"},
                 0,
                 2},
        Reported{"ReceiveFails", fail(Call::receive, kReset), receive_failed(kReset), 1, 2},
        Reported{"ReceiveWaitFails", fail(Call::poll, kNetworkDown, net::kPollReadable),
                 receive_failed(kNetworkDown), 1, 2},
        Reported{"HangUpWithoutReadability", poll_action(Action::hang_up, net::kPollReadable),
                 receive_failed(kReset), 1, 2}),
    [](const ::testing::TestParamInfo<Reported>& param) { return param.param.name; });

// ---- faults that the worker retries without a trace ------------------------

struct Retried {
    const char* name;
    std::vector<Fault> faults;
};

void PrintTo(const Retried& retried, std::ostream* out) {
    *out << retried.name;
}

Fault times(Fault fault, unsigned count) {
    fault.times = count;
    return fault;
}

Fault short_sends(std::size_t bytes) {
    Fault fault{Call::send, Action::short_send};
    fault.bytes = bytes;
    fault.times = kEveryCall;
    return fault;
}

class RetriedFault : public SocketFaults, public ::testing::WithParamInterface<Retried> {};

TEST_P(RetriedFault, LeavesTheConnectionWhole) {
    const std::vector<Bytes> payloads = {to_bytes("one"), Bytes(), Bytes(1000, 0x33)};
    Bytes frames;
    for (const Bytes& payload : payloads) append_frame(frames, payload);
    TestServer server([&frames](ServerConnection& c) {
        if (c.receive(kToken.size()) && c.pause(milliseconds(20)) && c.send_in_pieces(frames, 7)) {
            c.receive_until_closed();
        }
    });
    EventRecorder recorder;
    TestConfig config(server.port());
    config.token(0, kToken);
    config.record(recorder);
    net::faults::script(GetParam().faults);
    {
        TestClient client(config);
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
        for (const Bytes& payload : payloads) {
            const std::optional<Bytes> message = client.read(kId, scaled(kSettle));
            ASSERT_TRUE(message.has_value()) << recorder.describe();
            EXPECT_EQ(*message, payload);
        }
        EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
        EXPECT_EQ(first_cycle(recorder.events()),
                  (std::vector<std::string>{kConnected[0], kConnected[1], "state STOPPED 0"}))
            << recorder.describe();
        EXPECT_EQ(server.received(0), kToken);
        const ovra_client_stats stats = client.stats();
        EXPECT_EQ(stats.receive_errors, 0u);
        EXPECT_EQ(stats.last_error_code, 0);
        EXPECT_EQ(stats.connect_attempts, 1u);
    }
    EXPECT_GT(net::faults::played(), 0u) << "the script never met its call";
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, RetriedFault,
    ::testing::Values(
        Retried{"ConnectInterrupted", {fail(Call::connect, kInterrupted)}},
        Retried{"ConnectWaitInterrupted", {times(fail(Call::poll, kInterrupted, net::kPollWritable), 3)}},
        Retried{"ReceiveWaitInterrupted", {times(fail(Call::poll, kInterrupted, net::kPollReadable), 3)}},
        Retried{"SendInterrupted", {times(fail(Call::send, kInterrupted), 3)}},
        Retried{"SendBufferFull", {times(fail(Call::send, kWouldBlock), 3)}},
        Retried{"ReceiveInterrupted", {times(fail(Call::receive, kInterrupted), 3)}},
        Retried{"ShortSends", {short_sends(1)}},
        Retried{"ReadableWithNothingToRead", {poll_action(Action::claim_readable, net::kPollReadable, 5)}}),
    [](const ::testing::TestParamInfo<Retried>& param) { return param.param.name; });

// ---- waits that no socket event ends ---------------------------------------

// Some systems let a poll run out on a connect that has already failed; the
// pending error tells, and the attempt ends with it long before its time
// limit.
TEST_F(SocketFaults, ConnectFailureThatNoPollReports) {
    RefusedPort refused;
    EventRecorder recorder;
    TestConfig config(refused.port());
    config.record(recorder);
    config.config().connect_timeout_ms = 20000;
    config.config().poll_interval_ms = kMinuteMs;
    config.config().reconnect_initial_delay_ms = kMinuteMs;
    config.config().reconnect_max_delay_ms = kMinuteMs;
    net::faults::script({poll_action(Action::deaf, net::kPollWritable, kEveryCall)});
    TestClient client(config);
    const auto started = Clock::now();
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_TRUE(recorder.wait_for_states(OVRA_STATE_DISCONNECTED, 1, scaled(milliseconds(2000))))
        << recorder.describe();
    EXPECT_LT(elapsed_since(started), scaled(milliseconds(2000)));
    EXPECT_GT(net::faults::played(), 0u);
    // The stop hands over every queued event before it returns.
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
    std::vector<std::string> expected = connect_failed(kRefused);
    expected.push_back("state STOPPED 0");
    EXPECT_EQ(first_cycle(recorder.events()), expected);
    EXPECT_EQ(client.stats().last_error_code, kRefused);
}

// A poll that no shutdown wakes (as under some emulators) still ends on a
// stop: through the wake-up channel, or, where that could not be opened,
// through the short slices the worker then polls in.
struct DeafWait {
    const char* name;
    bool wake_opens;
};

void PrintTo(const DeafWait& wait, std::ostream* out) {
    *out << wait.name;
}

class StopDuringDeafWait : public SocketFaults, public ::testing::WithParamInterface<DeafWait> {};

TEST_P(StopDuringDeafWait, IsPrompt) {
    TestServer server([](ServerConnection& c) {
        if (c.receive(kToken.size())) c.receive_until_closed();
    });
    EventRecorder recorder;
    TestConfig config(server.port());
    config.token(0, kToken);
    config.record(recorder);
    config.config().poll_interval_ms = kMinuteMs;
    std::vector<Fault> script = {poll_action(Action::deaf, net::kPollReadable, kEveryCall)};
    if (!GetParam().wake_opens) script.push_back(fail(Call::open_wake, kNoBuffers));
    net::faults::script(script);
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_TRUE(server.wait_for_received(0, kToken.size(), scaled(kSettle)));
    ASSERT_TRUE(recorder.wait_for_states(OVRA_STATE_CONNECTED, 1, scaled(kSettle)));
    std::this_thread::sleep_for(milliseconds(100));  // inside the deaf wait

    const auto started = Clock::now();
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
    const milliseconds took = elapsed_since(started);
    EXPECT_LT(took, scaled(kPromptStop)) << "the stop took " << took.count() << " ms";
    EXPECT_EQ(first_cycle(recorder.events()),
              (std::vector<std::string>{kConnected[0], kConnected[1], "state STOPPED 0"}));
    EXPECT_EQ(net::faults::calls(Call::open_wake), 1u);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutWakeUp, StopDuringDeafWait,
                         ::testing::Values(DeafWait{"WakeUpChannel", true}, DeafWait{"ShortSlices", false}),
                         [](const ::testing::TestParamInfo<DeafWait>& param) { return param.param.name; });

// ---- the wake-up channel and the pending error -------------------------------

// CPU seconds this process has used so far, user and system.
double process_cpu_seconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    const auto ticks = [](const FILETIME& t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1e7;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#endif
}

const char kWakeFailed[] = "warning wake-up channel failed; waits poll in 50 ms slices";

// A wake end that breaks (its connection reset or hung up, its handle
// closed) is never taken for a raise: the worker closes the channel once,
// with one warning, keeps its connection, idles in 50 ms slices instead of
// spinning, and still stops promptly.
struct BrokenWake {
    const char* name;
    Action action;
};

void PrintTo(const BrokenWake& wake, std::ostream* out) {
    *out << wake.name;
}

class BrokenWakeEnd : public SocketFaults, public ::testing::WithParamInterface<BrokenWake> {};

TEST_P(BrokenWakeEnd, FallsBackToSlicesWithOneWarning) {
    TestServer server([](ServerConnection& c) {
        if (c.receive(kToken.size())) c.receive_until_closed();
    });
    EventRecorder recorder;
    TestConfig config(server.port());
    config.token(0, kToken);
    config.record(recorder);
    // Short receive waits: under Wine a poll reports a hung-up or closed
    // wake end only when it ends for another reason.
    config.config().poll_interval_ms = 200;
    net::faults::script({poll_action(GetParam().action, net::kPollReadable, kEveryCall)});
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_TRUE(server.wait_for_received(0, kToken.size(), scaled(kSettle)));
    ASSERT_TRUE(wait_until([] { return net::faults::played() > 0; }, scaled(kSettle)));

    // The idle endpoint's cost, with the channel broken: a measurement,
    // bounded only against a spin.
    // OVRA_IDLE_MEASURE_MS lengthens the measurement (1000 ms by default).
    const char* measure_ms = std::getenv("OVRA_IDLE_MEASURE_MS");
    const double cpu_before = process_cpu_seconds();
    const auto idle_started = Clock::now();
    std::this_thread::sleep_for(milliseconds(measure_ms != nullptr ? std::atol(measure_ms) : 1000));
    const double wall = static_cast<double>(elapsed_since(idle_started).count()) / 1000.0;
    const double share = (process_cpu_seconds() - cpu_before) / wall;
    std::cout << "[ measure  ] " << GetParam().name << ": idle endpoint with a broken wake-up uses "
              << std::fixed << std::setprecision(2) << share * 100.0 << " % of a core over " << wall
              << " s\n";
    EXPECT_LT(share, 0.25) << "the idle worker spins";
    EXPECT_EQ(net::faults::played(), 1u) << "the broken wake end was polled again";
    EXPECT_EQ(client.stats().connected, 1u);

    const auto started = Clock::now();
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
    EXPECT_LT(elapsed_since(started), scaled(kPromptStop));
    EXPECT_EQ(first_cycle(recorder.events()),
              (std::vector<std::string>{kConnected[0], kConnected[1], kWakeFailed, "state STOPPED 0"}));
    EXPECT_EQ(client.stats().connect_attempts, 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryBreak, BrokenWakeEnd,
                         ::testing::Values(BrokenWake{"Error", Action::wake_error},
                                           BrokenWake{"HangUp", Action::wake_hang_up},
                                           BrokenWake{"ClosedHandle", Action::wake_closed}),
                         [](const ::testing::TestParamInfo<BrokenWake>& param) { return param.param.name; });

// Windows reports a keep-alive that ran out on an idle connection as a
// hang-up alone, with the time-out as the pending error, and reading that
// error clears it: the connection ends with the time-out's own code, not
// with the reset that a second read would make of it.
TEST_F(SocketFaults, KeepAliveTimeOutKeepsItsCode) {
    TestServer server([](ServerConnection& c) {
        if (c.receive(kToken.size())) c.receive_until_closed();
    });
    EventRecorder recorder;
    TestConfig config(server.port());
    config.token(0, kToken);
    config.record(recorder);
    config.config().poll_interval_ms = kMinuteMs;
    config.config().reconnect_initial_delay_ms = kMinuteMs;
    config.config().reconnect_max_delay_ms = kMinuteMs;
    Fault timed_out{Call::poll, Action::hang_up_clearing_error};
    timed_out.code = kTimedOut;
    timed_out.events = net::kPollReadable;
    net::faults::script({timed_out});
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_TRUE(recorder.wait_for_states(OVRA_STATE_DISCONNECTED, 1, scaled(kSettle))) << recorder.describe();
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
    std::vector<std::string> expected = receive_failed(kTimedOut);
    expected.push_back("state STOPPED 0");
    EXPECT_EQ(first_cycle(recorder.events()), expected) << joined(first_cycle(recorder.events()));
    EXPECT_EQ(client.stats().last_error_code, kTimedOut);
    EXPECT_EQ(net::faults::played(), 1u);
}

// A wake-up channel whose connection never arrives (another program of the
// same user took it) costs the worker at most the accept's bound: it then
// runs without the channel, in slices, and still stops promptly.
TEST_F(SocketFaults, WakeAcceptThatNeverCompletes) {
#ifndef _WIN32
    GTEST_SKIP() << "only the Windows channel is a connection that has to be accepted";
#else
    TestServer server([](ServerConnection& c) {
        if (c.receive(kToken.size())) c.receive_until_closed();
    });
    EventRecorder recorder;
    TestConfig config(server.port());
    config.token(0, kToken);
    config.record(recorder);
    config.config().poll_interval_ms = kMinuteMs;
    net::faults::script({Fault{Call::open_wake, Action::accept_never_completes}});
    TestClient client(config);
    const auto started = Clock::now();
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_TRUE(server.wait_for_received(0, kToken.size(), scaled(kSettle)));
    EXPECT_LT(elapsed_since(started), scaled(milliseconds(5000)));
    EXPECT_EQ(net::faults::open_wake_signals(), 0) << "no channel is open";
    std::this_thread::sleep_for(milliseconds(100));  // inside the receive wait
    const auto stopping = Clock::now();
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
    EXPECT_LT(elapsed_since(stopping), scaled(kPromptStop));
    EXPECT_EQ(first_cycle(recorder.events()),
              (std::vector<std::string>{kConnected[0], kConnected[1], "state STOPPED 0"}));
    EXPECT_EQ(net::faults::played(), 1u);
#endif
}

// During a stop, an endpoint's read answers STOPPED as soon as that
// endpoint's own worker has ended, not once the stop has joined the workers
// before it: here endpoint 0's worker is stuck in a name lookup that does
// not answer for seconds, while endpoint 1's ends at once.
TEST_F(SocketFaults, StopOfALaterEndpointIsNotHeldByAnEarlierOne) {
    constexpr unsigned kLookupMs = 3000;
    TestServer server([](ServerConnection& c) {
        if (c.receive(kToken.size())) c.receive_until_closed();
    });
    TestConfig config({server.port(), server.port()});
    config.host(0, "ovra-unanswered.test");
    config.token(1, kToken);
    Fault unanswered{Call::resolve, Action::stall};
    unanswered.delay_ms = kLookupMs;
    unanswered.code = kHostNotFound;
    net::faults::script({unanswered});
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_TRUE(server.wait_for_received(0, kToken.size(), scaled(kSettle)));
    ASSERT_TRUE(wait_until([] { return net::faults::calls(Call::resolve) == 1; }, scaled(kSettle)));

    std::atomic<bool> stop_returned{false};
    const auto stop_started = Clock::now();
    std::thread stopper([&] {
        EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
        stop_returned = true;
    });
    uint8_t buffer[1000];
    uint32_t length = 0;
    const ovra_result result = support::returns_within(
        scaled(milliseconds(kLookupMs * 3)), "the stop ending endpoint 1's untimed read",
        [&client, &buffer, &length] {
            return ovra_client_read(client.get(), test_client_id(1), buffer, sizeof(buffer), &length,
                                    OVRA_CLIENT_WAIT_FOREVER);
        });
    const milliseconds took = elapsed_since(stop_started);
    const bool stop_was_done = stop_returned;
    stopper.join();
    EXPECT_EQ(result, OVRA_CLIENT_STOPPED);
    EXPECT_FALSE(stop_was_done) << "the read waited for the whole stop";
    EXPECT_LT(took, scaled(milliseconds(kLookupMs / 2))) << "STOPPED came after " << took.count() << " ms";
    std::cout << "[ measure  ] STOPPED on endpoint 1 came " << took.count() << " ms into the stop\n";
    EXPECT_EQ(ovra_client_read(client.get(), test_client_id(1), buffer, sizeof(buffer), &length, 0),
              OVRA_CLIENT_STOPPED)
        << "STOPPED stays final";
}

// ---- re-trying the receive while frames flow ---------------------------------

// A server script: the token, then one 16-byte frame every `gap` (timed by
// looking at the clock, not by sleeping, so that the gaps stay short) until
// the client goes away or the server stops.
ConnectionScript frames_every(std::chrono::microseconds gap) {
    return [gap](ServerConnection& c) {
        if (!c.receive(kToken.size())) return;
        const Bytes one = frame(pattern(16));
        auto next = Clock::now();
        for (;;) {
            if (!c.send(one, milliseconds(2000))) return;
            next += gap;
            while (Clock::now() < next) {
            }
            // After a long stall the pace starts afresh instead of catching up in a burst.
            if (Clock::now() > next + milliseconds(50)) next = Clock::now();
        }
    };
}

// Frames 100 us apart: the worker re-tries its receive across the gaps
// instead of sleeping in a poll for every frame, and a stop still ends it
// promptly while it does.
TEST_F(SocketFaults, RetriesTheReceiveWhileFramesFlowAndStillStopsPromptly) {
    TestServer server(frames_every(std::chrono::microseconds(100)));
    TestConfig config(server.port());
    config.token(0, kToken);
    config.config().queue_full_policy = OVRA_QUEUE_FULL_DROP;
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_TRUE(wait_until([&] { return client.stats().frames_received >= 200; }, scaled(kSettle)));

    net::faults::script({});  // zeroes the counts
    const uint64_t frames_before = client.stats().frames_received;
    ASSERT_TRUE(
        wait_until([&] { return client.stats().frames_received >= frames_before + 2000; }, scaled(kSettle)));
    const unsigned polls = net::faults::calls(Call::poll);
    const uint64_t frames = client.stats().frames_received - frames_before;
    std::cout << "[ measure  ] " << frames << " frames 100 us apart took " << polls << " polls and "
              << net::faults::calls(Call::receive) << " receives\n";
    EXPECT_LT(polls, frames / 2) << "the worker slept in a poll for most frames";

    const auto started = Clock::now();
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
    EXPECT_LT(elapsed_since(started), scaled(kPromptStop));
}

// Once frames stop, the worker re-tries at most once more and then only
// polls: an idle connection makes one receive per poll that runs out.
TEST_F(SocketFaults, AnIdleConnectionIsNeverRetried) {
    TestServer server([](ServerConnection& c) {
        if (!c.receive(kToken.size())) return;
        Bytes burst;
        for (int i = 0; i < 300; ++i) append_frame(burst, pattern(16));
        for (int round = 0; round < 5 && c.send(burst); ++round) {
        }
        c.receive_until_closed(milliseconds(kMinuteMs));
    });
    TestConfig config(server.port());
    config.token(0, kToken);
    config.config().poll_interval_ms = 20;
    config.config().queue_full_policy = OVRA_QUEUE_FULL_DROP;
    TestClient client(config);
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
    ASSERT_TRUE(wait_until([&] { return client.stats().frames_received == 1500; }, scaled(kSettle)));
    std::this_thread::sleep_for(milliseconds(50));  // the last re-trying is over

    net::faults::script({});  // zeroes the counts
    const auto idle_started = Clock::now();
    std::this_thread::sleep_for(milliseconds(500));
    const unsigned receives = net::faults::calls(Call::receive);
    const unsigned polls = net::faults::calls(Call::poll);
    const auto idle_ms = elapsed_since(idle_started).count();
    EXPECT_GE(polls, 1u);
    EXPECT_LE(polls, static_cast<unsigned>(idle_ms / 20 + 2)) << "polls that do not wait";
    EXPECT_LE(receives, polls + 1) << "the idle worker re-tries its receive";
    EXPECT_EQ(client.stats().connected, 1u);
    EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
}

}  // namespace
}  // namespace ovra
