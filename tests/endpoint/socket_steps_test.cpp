// Socket-level steps of an endpoint against the in-process test server on
// 127.0.0.1: resolving, connecting, tuning, readiness waits, the token send
// and the receive loop. The test thread plays the network worker of a bare
// endpoint (no client); its running flag is set as if it had been started.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/tcp.h>
#endif

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_signal.h"
#include "endpoint/endpoint.h"
#include "endpoint/receive_loop.h"
#include "endpoint/socket_steps.h"
#include "testing/bare_endpoint.h"
#include "testing/client_fixture.h"
#include "testing/deadline.h"
#include "testing/test_environment.h"
#include "testing/test_server.h"

namespace {

using namespace std::chrono_literals;
using ovra::ConnectResult;
using ovra::ReceiveKind;
using ovra::SocketAddressList;
using ovra::WaitDirection;
using ovra::WaitKind;
using ovra::support::BareEndpoint;
using ovra::support::Bytes;
using ovra::support::Clock;
using ovra::support::elapsed_since;
using ovra::support::kTimerSlack;
using ovra::support::RefusedPort;
using ovra::support::scaled;
using ovra::support::ServerConnection;
using ovra::support::SilentPort;
using ovra::support::StalledListener;
using ovra::support::TestConfig;
using ovra::support::TestServer;

// "a.b.c.d:port" of an address in the platform's sockaddr_in layout.
std::string describe(const ovra::net::SocketAddress& address) {
    const unsigned char* b = address.bytes;
    // The family is built from its low byte first: AF_INET is 2, stored as 02 00, which gives 2 |
    // 0 << 8 = 2. A different family is marked in the text, so a wrong one shows up as a failed
    // string comparison.
    const unsigned family = static_cast<unsigned>(b[0] | b[1] << 8);  // little-endian on both platforms
    // The longest text is the 14-character family mark, 15 characters of address, a colon and a
    // 5-digit port: 35 characters and the terminator, well inside the buffer.
    char text[64];
    // The port, unlike the family, is in network order with the high byte first: 4242 is stored as
    // 0x10 0x92 and read back as 16 * 256 + 146.
    std::snprintf(text, sizeof(text), "%s%u.%u.%u.%u:%u", family == 2 ? "" : "(not AF_INET) ", b[4], b[5],
                  b[6], b[7], static_cast<unsigned>(b[2] << 8 | b[3]));
    return text;
}

// Keeps the order of the list, so comparing the result with an expected vector checks the number
// of addresses and their order as well as their values.
std::vector<std::string> describe(const SocketAddressList& list) {
    std::vector<std::string> out;
    for (const auto& address : list) out.push_back(describe(address));
    return out;
}

// One bare endpoint on 127.0.0.1:port, running set as if it were started.
struct Endpoint {
    // adjust edits the configuration before the bare endpoint is built from it; adjusted() returns
    // the same object, which lets the edit happen inside the initializer list.
    explicit Endpoint(uint16_t port, const std::function<void(TestConfig&)>& adjust = {})
        : config(port), bare(adjusted(config, adjust)) {}
    ovra::EndpointChannel& channel() { return bare.endpoint; }
    // The handle as the channel has it registered, kInvalidSocket when there is none. Tests
    // compare it with the socket in the ConnectResult to see that registration and ownership move
    // together.
    ovra::net::SocketHandle current_socket() { return channel().socket.get(); }
    ConnectResult connect() {
        SocketAddressList addresses;
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which this function
        // cannot do.
        EXPECT_EQ(ovra::resolve_endpoint(channel(), addresses), 0);
        // Serves hosts with exactly one address. The -1 comes from this helper and not from
        // connect_address, so it cannot pass for the 0, 10060 or 10061 the tests expect.
        if (addresses.size() != 1) return ConnectResult{ovra::EndpointSocket(), -1};
        return ovra::connect_address(channel(), addresses[0]);
    }
    ovra_client_stats stats() const { return bare.stats(); }
    static TestConfig& adjusted(TestConfig& config, const std::function<void(TestConfig&)>& adjust) {
        // An empty function, the constructor's default, leaves the configuration as it is; calling
        // it would throw std::bad_function_call.
        if (adjust) adjust(config);
        return config;
    }

    // Must stay declared before bare: members are initialized in declaration order and destroyed
    // in reverse, so the configuration exists before the endpoint is built from it and outlives
    // it.
    TestConfig config;
    BareEndpoint bare;
};

// ---- resolving -------------------------------------------------------------

TEST(ResolveEndpoint, DottedTextIsOneAddressWithoutALookup) {
    // Dotted text never reaches the resolver, so these run anywhere.
    for (const char* host : {"127.0.0.1", "10.20.30.40", "255.255.255.255"}) {
        Endpoint endpoint(4242, [host](TestConfig& c) { c.host(0, host); });
        // Starts with three default entries: if resolve_endpoint appended instead of replacing,
        // the comparison below would see four addresses.
        SocketAddressList addresses(3);  // emptied first
        EXPECT_EQ(ovra::resolve_endpoint(endpoint.channel(), addresses), 0);
        EXPECT_EQ(describe(addresses), std::vector<std::string>{std::string(host) + ":4242"});
    }
}

TEST(ResolveEndpoint, NamesFromTheHostsFileInItsOrder) {
    if (!ovra::support::hermetic_names()) GTEST_SKIP() << ovra::support::kNeedsHermeticNames;
    const struct {
        const char* host;
        std::vector<std::string> addresses;
    } rows[] = {
        {"ovra-local.test", {"127.0.0.1:4242"}},
        {"ovra-multi.test", {"127.0.0.2:4242", "127.0.0.3:4242"}},
    };
    for (const auto& row : rows) {
        Endpoint endpoint(4242, [&row](TestConfig& c) { c.host(0, row.host); });
        SocketAddressList addresses;
        EXPECT_EQ(ovra::resolve_endpoint(endpoint.channel(), addresses), 0) << row.host;
        // The two-address row passes only if both addresses are kept and the order of the hosts
        // file is not changed, since the vectors are compared element by element.
        EXPECT_EQ(describe(addresses), row.addresses) << row.host;
    }
}

TEST(ResolveEndpoint, NamesWithoutAnIpv4AddressFail) {
    if (!ovra::support::hermetic_names()) GTEST_SKIP() << ovra::support::kNeedsHermeticNames;
    for (const char* host : {"ovra-missing.test", "ovra-v6only.test"}) {
        Endpoint endpoint(4242, [host](TestConfig& c) { c.host(0, host); });
        SocketAddressList addresses;
        const int32_t code = ovra::resolve_endpoint(endpoint.channel(), addresses);
        // 11001 (WSAHOST_NOT_FOUND) is the usual answer; a resolver may
        // give its own code for a name that has only IPv6 addresses.
        if (std::string(host) == "ovra-missing.test") {
            EXPECT_EQ(code, 11001) << host;
        } else {
            EXPECT_NE(code, 0) << host;
            // 11004 is WSANO_DATA, the resolver's answer for a name that exists but has no address
            // of the requested kind.
            EXPECT_TRUE(code == 11001 || code == 11004) << host << " gave " << code;
        }
        EXPECT_TRUE(addresses.empty()) << host;
    }
}

// ---- connecting ------------------------------------------------------------

TEST(ConnectAddress, ConnectsAndRegistersTheSocketUntilItIsClosed) {
    // The script reads until the client goes away, so the end of the script is the server's
    // evidence that the close reached it.
    TestServer server([](ServerConnection& c) { c.receive_until_closed(); });
    Endpoint endpoint(server.port());
    ConnectResult result = endpoint.connect();
    ASSERT_TRUE(result.socket.is_open()) << "code " << result.code;
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(endpoint.current_socket(), result.socket.get());
    // A TCP connect can complete while the connection still sits in the listener's backlog, so the
    // server may count it a little later than the client returns.
    EXPECT_TRUE(server.wait_for_connections(1, scaled(5000ms)));

    // Closing through the result also has to take the handle out of the channel; otherwise the
    // channel would keep a number that the system may give to another socket.
    result.socket.close();
    EXPECT_EQ(endpoint.current_socket(), ovra::net::kInvalidSocket);
    EXPECT_TRUE(server.wait_for_script_end(0, scaled(5000ms))) << "the server never saw the close";
    EXPECT_TRUE(server.peer_closed(0));
}

TEST(ConnectAddress, RefusedPortGives10061AndLeavesNoSocket) {
    RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    // Under Windows the readiness wait sees only the error condition of a
    // refused connect; the pending error tells the cause.
    Endpoint endpoint(refused.port(), [](TestConfig& c) { c.config().connect_timeout_ms = 5000; });
    // Repeating on the same endpoint shows that a failed attempt leaves nothing behind that
    // changes the next one.
    for (int attempt = 0; attempt < 3; ++attempt) {  // the port stays refused
        ConnectResult result = endpoint.connect();
        EXPECT_FALSE(result.socket.is_open());
        // The Winsock number for a refused connect (WSAECONNREFUSED) is expected on POSIX as well:
        // codes are reported in one numbering on both platforms. A timeout would give 10060
        // instead.
        EXPECT_EQ(result.code, 10061);
        EXPECT_EQ(endpoint.current_socket(), ovra::net::kInvalidSocket);
    }
}

std::unique_ptr<SilentPort> silent_port(std::string& reason) {
    return SilentPort::create(reason);
}

TEST(ConnectAddress, UnansweredConnectTimesOutWith10060) {
    std::string reason;
    std::unique_ptr<SilentPort> silent = silent_port(reason);
    if (!silent) GTEST_SKIP() << "no unanswered port on this system: " << reason;
    constexpr uint32_t kTimeoutMs = 300;
    Endpoint endpoint(silent->port(), [](TestConfig& c) { c.config().connect_timeout_ms = kTimeoutMs; });
    const Clock::time_point start = Clock::now();
    // Nothing else ends this connect: a limit that is ignored waits for ever.
    ConnectResult result = ovra::support::returns_within(
        std::chrono::milliseconds(kTimeoutMs) + scaled(10000ms), "the connect ending at its 300 ms limit",
        [&endpoint] { return endpoint.connect(); });
    const auto took = elapsed_since(start);
    EXPECT_FALSE(result.socket.is_open());
    EXPECT_EQ(result.code, 10060);
    EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs) - kTimerSlack);
    EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs) + scaled(3000ms));
    EXPECT_EQ(endpoint.current_socket(), ovra::net::kInvalidSocket);
}

TEST(ConnectAddress, ClearingRunningAbandonsAConnectWithinAPollSlice) {
    std::string reason;
    std::unique_ptr<SilentPort> silent = silent_port(reason);
    if (!silent) GTEST_SKIP() << "no unanswered port on this system: " << reason;
    Endpoint endpoint(silent->port(), [](TestConfig& c) {
        // A minute of timeout against a limit of scaled(2000ms) below: a quick return can then
        // only come from the cleared flag, which the wait looks at every 10 ms.
        c.config().connect_timeout_ms = 60000;
        c.config().poll_interval_ms = 10;
    });
    std::atomic<bool> connect_returned{false};
    // Starts at -1 so that the check for code 0 passes only if the worker has stored a result. The
    // worker writes it and this thread reads it after the join, so it needs no lock.
    ConnectResult result{ovra::EndpointSocket(), -1};
    std::thread worker([&] {
        result = endpoint.connect();
        connect_returned.store(true);
    });
    // The attempt has begun once its socket is registered.
    const Clock::time_point wait_start = Clock::now();
    while (endpoint.current_socket() == ovra::net::kInvalidSocket &&
           elapsed_since(wait_start) < scaled(5000ms)) {
        std::this_thread::yield();
    }
    // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends the
    // process through std::terminate. The flag must be cleared and the worker joined in either
    // case.
    EXPECT_NE(endpoint.current_socket(), ovra::net::kInvalidSocket);
    // No shutdown: only the flag, which the wait tests between its slices.
    const Clock::time_point stop_start = Clock::now();
    endpoint.bare.running.clear();
    worker.join();
    EXPECT_LT(elapsed_since(stop_start), scaled(2000ms));
    EXPECT_FALSE(result.socket.is_open());
    EXPECT_EQ(result.code, 0);  // abandoned, not failed
    EXPECT_EQ(endpoint.current_socket(), ovra::net::kInvalidSocket);
}

// ---- socket options --------------------------------------------------------

// What the system grants a fresh socket for a receive-buffer request.
int granted_receive_buffer(int request) {
    // Declared before the socket, so it is destroyed after it.
    ovra::support::SocketRuntime runtime;
    ovra::support::Socket socket = ovra::support::open_tcp_socket();
    using ovra::support::SocketOptions;
    ovra::support::set_int_option(socket, SocketOptions::kSocketLevel, SocketOptions::kReceiveBuffer,
                                  request);
    return ovra::support::get_int_option(socket, SocketOptions::kSocketLevel, SocketOptions::kReceiveBuffer);
}

TEST(ApplySocketOptions, ReportsTheGrantedReceiveBuffer) {
    TestServer server([](ServerConnection& c) { c.receive_until_closed(); });
    // The second request is the largest value an int holds, so the cast for granted_receive_buffer
    // keeps it intact while the request far exceeds the usual system limits.
    for (const uint32_t request : {65536u, 2147483647u}) {
        Endpoint endpoint(server.port(),
                          [request](TestConfig& c) { c.config().socket_receive_buffer_bytes = request; });
        EXPECT_EQ(endpoint.stats().actual_socket_receive_buffer_bytes, 0u) << "before a connect";
        ConnectResult result = endpoint.connect();
        ASSERT_TRUE(result.socket.is_open());
        // The expected value is measured on a separate socket and not written down, because the
        // cap is a setting of the machine. On Linux 65536 usually comes back as 131072.
        const int granted = granted_receive_buffer(static_cast<int>(request));
        // Checked before the cast to unsigned below, which would turn a negative value into a
        // large positive one.
        ASSERT_GT(granted, 0);
        EXPECT_EQ(endpoint.stats().actual_socket_receive_buffer_bytes, static_cast<uint32_t>(granted))
            << "request " << request;
#ifndef _WIN32
        // Linux doubles a request for its bookkeeping and caps it: the
        // statistic is what was granted, not what was asked.
        EXPECT_NE(static_cast<uint32_t>(granted), request);
#endif
        result.socket.close();
    }
}

TEST(ApplySocketOptions, EnablesKeepAliveWithItsTimesAndNoDelay) {
    TestServer server([](ServerConnection& c) { c.receive_until_closed(); });
    Endpoint endpoint(server.port(), [](TestConfig& c) {
        c.config().keepalive_time_ms = 1500;  // whole seconds on POSIX, rounded up
        c.config().keepalive_interval_ms = 7000;
    });
    ConnectResult result = endpoint.connect();
    ASSERT_TRUE(result.socket.is_open());
    // Borrow the engine's socket for getsockopt; it stays the engine's.
    ovra::support::Socket borrowed(static_cast<ovra::support::NativeSocket>(result.socket.get()));
    using ovra::support::get_int_option;
    using ovra::support::SocketOptions;
    // Compared with zero and not with one: a system may report a switched-on option as any nonzero
    // value.
    EXPECT_NE(get_int_option(borrowed, SocketOptions::kSocketLevel, SocketOptions::kKeepAlive), 0);
    EXPECT_NE(get_int_option(borrowed, SocketOptions::kTcpLevel, SocketOptions::kNoDelay), 0);
#ifndef _WIN32
    // 1500 ms is one and a half seconds and becomes 2, since cutting it to 1 would probe earlier
    // than configured. The interval of 7000 ms is exactly 7.
    EXPECT_EQ(get_int_option(borrowed, SocketOptions::kTcpLevel, TCP_KEEPIDLE), 2);
    EXPECT_EQ(get_int_option(borrowed, SocketOptions::kTcpLevel, TCP_KEEPINTVL), 7);
#endif
    (void)borrowed.release();
    // The borrowed wrapper has released the handle by now, so the engine's socket is its one owner
    // when it is closed.
    result.socket.close();
}

#ifndef _WIN32
// Linux takes keep-alive times in whole seconds up to 32767 for each of
// TCP_KEEPIDLE and TCP_KEEPINTVL; the configuration allows up to a day. A
// longer value gets the longest the system allows, each part on its own, and
// nothing is reported as refused.
TEST(ApplySocketOptions, KeepAliveTimesBeyondTheSystemRangeAreClampedOneByOne) {
    TestServer server([](ServerConnection& c) { c.receive_until_closed(); });
    struct Case {
        uint32_t time_ms, interval_ms;
        int idle_s, interval_s;
    };
    // 86400000 ms is 86400 s and is cut to 32767, while the other part of the pair keeps its own
    // value. The last row sits on the edge: 32767000 ms is exactly 32767 s, and 32767001 ms rounds
    // up to 32768 and is then cut back.
    const Case cases[] = {
        {86400000u, 7000u, 32767, 7},
        {7000u, 86400000u, 7, 32767},
        {86400000u, 86400000u, 32767, 32767},
        {32767000u, 32767001u, 32767, 32767},
    };
    for (const Case& c : cases) {
        // Declared before the endpoint whose configuration records into it, so it is destroyed
        // after that endpoint.
        ovra::support::EventRecorder recorder;
        Endpoint endpoint(server.port(), [&](TestConfig& config) {
            config.record(recorder);
            config.config().keepalive_time_ms = c.time_ms;
            config.config().keepalive_interval_ms = c.interval_ms;
        });
        ConnectResult result = endpoint.connect();
        ASSERT_TRUE(result.socket.is_open());
        ovra::support::Socket borrowed(static_cast<ovra::support::NativeSocket>(result.socket.get()));
        using ovra::support::get_int_option;
        using ovra::support::SocketOptions;
        EXPECT_EQ(get_int_option(borrowed, SocketOptions::kTcpLevel, TCP_KEEPIDLE), c.idle_s) << c.time_ms;
        EXPECT_EQ(get_int_option(borrowed, SocketOptions::kTcpLevel, TCP_KEEPINTVL), c.interval_s)
            << c.interval_ms;
        (void)borrowed.release();
        result.socket.close();
        // Nothing delivers the queued events here: close the queue and take
        // out whatever was posted.
        ovra::EventQueue& events = endpoint.bare.events;
        // The close has to come before the loop: wait_pop then hands out what is still queued and
        // returns false, where an open, empty queue would keep this thread waiting for an event.
        events.close();
        ovra::ClientEvent event;
        while (events.wait_pop(event)) {
            // rfind with position 0 can match only at the start of the text, so a result of 0
            // means "begins with this message" and anything else means it does not.
            EXPECT_NE(event.text.rfind("failed to tune TCP keepalive", 0), 0u) << event.text;
        }
    }
}
#endif

// ---- readiness waits -------------------------------------------------------

TEST(WaitSocket, TimesOutOnSilenceAndStopsWhenRunningIsClear) {
    // The script sends nothing, so the client's socket does not become readable while the
    // connection stays open.
    TestServer server([](ServerConnection& c) { c.receive_until_closed(); });
    Endpoint endpoint(server.port());
    ConnectResult result = endpoint.connect();
    ASSERT_TRUE(result.socket.is_open());
    ovra::StopSignal running;
    running.set();
    // Built while the signal is set, yet the last wait must see it cleared: the watch has to refer
    // to running and not hold a copy of its state.
    const ovra::StopWatch stop{running, ovra::net::kInvalidSocket};

    const Clock::time_point start = Clock::now();
    const ovra::SocketWait silent = ovra::wait_socket(result.socket.get(), WaitDirection::readable, 50, stop);
    EXPECT_EQ(silent.kind, WaitKind::timed_out);
    EXPECT_GE(elapsed_since(start), 50ms - kTimerSlack);

    // Nothing has been sent on this connection, so its send buffer has room and the wait succeeds
    // at once. It also shows that the direction matters, as the same socket has just timed out for
    // reading.
    EXPECT_EQ(ovra::wait_socket(result.socket.get(), WaitDirection::writable, 5000, stop).kind,
              WaitKind::ready);

    running.clear();
    const Clock::time_point stopped_start = Clock::now();
    // The peer is still silent, so without the stop this wait would last the full minute.
    EXPECT_EQ(ovra::wait_socket(result.socket.get(), WaitDirection::readable, 60000, stop).kind,
              WaitKind::stopped);
    EXPECT_LT(elapsed_since(stopped_start), scaled(2000ms));
    result.socket.close();
}

// ---- token send ------------------------------------------------------------

TEST(SendToken, OneMebibyteGoesOutWhole) {
    // Declared before the server, whose script refers to it and runs on another thread. A pattern
    // instead of one repeated byte lets the final comparison notice lost or reordered pieces.
    const Bytes token = ovra::support::pattern(1048576, 3);
    TestServer server([&](ServerConnection& c) {
        c.receive(token.size());
        // Reading on after the expected length puts surplus bytes into the record too, where the
        // comparison at the end finds them.
        c.receive_until_closed();
    });
    Endpoint endpoint(server.port(), [&](TestConfig& c) { c.token(0, token); });
    ConnectResult result = endpoint.connect();
    ASSERT_TRUE(result.socket.is_open());
    const ovra::TokenSendResult sent = ovra::send_token(endpoint.channel(), result.socket.get());
    EXPECT_TRUE(sent.sent) << "code " << sent.code;
    // A successful send means that the system took the bytes, not that the server has read them,
    // hence this wait.
    ASSERT_TRUE(server.wait_for_received(0, token.size(), scaled(10000ms)));
    result.socket.close();
    // After the close and the end of the script nothing more can arrive, so the recorded bytes are
    // final when they are compared.
    ASSERT_TRUE(server.wait_for_script_end(0, scaled(10000ms)));
    EXPECT_EQ(server.received(0), token) << "the client sends its token and nothing else";
}

TEST(SendToken, TimesOutWith10060WhenTheServerReadsNothing) {
    std::string reason;
    std::unique_ptr<StalledListener> stalled = StalledListener::create(1048576 / 4, reason);
#ifdef _WIN32
    if (!stalled) GTEST_SKIP() << reason;
#else
    ASSERT_TRUE(stalled) << reason;
#endif
    constexpr uint32_t kTimeoutMs = 300;
    Endpoint endpoint(stalled->port(), [](TestConfig& c) {
        c.token(0, Bytes(1048576, 0x42));
        c.config().token_send_timeout_ms = kTimeoutMs;
    });
    ConnectResult result = endpoint.connect();
    ASSERT_TRUE(result.socket.is_open()) << "code " << result.code;
    const Clock::time_point start = Clock::now();
    // Nothing else ends this send: a limit that is ignored waits for ever.
    const ovra::TokenSendResult sent = ovra::support::returns_within(
        std::chrono::milliseconds(kTimeoutMs) + scaled(10000ms), "the token send ending at its 300 ms limit",
        [&endpoint, &result] { return ovra::send_token(endpoint.channel(), result.socket.get()); });
    const auto took = elapsed_since(start);
    EXPECT_FALSE(sent.sent);
    EXPECT_EQ(sent.code, 10060);
    EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs) - kTimerSlack);
    EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs) + scaled(3000ms));
    result.socket.close();
}

// ---- receive loop ----------------------------------------------------------

TEST(ReceiveFrames, HowAConnectionEnds) {
    using ovra::support::frame;
    using ovra::support::frame_header;
    const struct {
        const char* name;
        ovra::support::ConnectionScript script;
        ReceiveKind kind;
        int32_t code;
        bool frame_completed;
        // Counts failures of the socket itself: a clean close and a protocol error both leave it
        // at 0.
        uint64_t receive_errors;
    } rows[] = {
        {"frame, then close", [](ServerConnection& c) { c.send(frame("abc")); }, ReceiveKind::peer_closed, 0,
         true, 0},
        {"close at once", [](ServerConnection&) {}, ReceiveKind::peer_closed, 0, false, 0},
        {"over-long header",
         [](ServerConnection& c) {
             // A header with no payload behind it: the length it announces must be refused on its
             // own, without waiting for 1001 bytes.
             c.send(frame_header(1001));
             // Keeps the connection open. A script that returns closes it, as the first two rows
             // show, and the outcome should come from the header and not from a close.
             c.hold();
         },
         ReceiveKind::protocol_error, -7, false, 0},
        {"frame, then reset",
         [](ServerConnection& c) {
             c.send(frame("abc"));
             // A reset can throw away data that the receiver has not read yet. The pause gives the
             // client time to take the frame, which the row expects to be completed.
             c.pause(100ms);
             c.reset();
         },
         ReceiveKind::socket_error, 10054, true, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestServer server(row.script);
        Endpoint endpoint(server.port());
        ConnectResult result = endpoint.connect();
        ASSERT_TRUE(result.socket.is_open());
        // Runs on this thread and returns when the connection has ended, so the statistics read
        // below no longer change.
        const ovra::ReceiveOutcome outcome = ovra::receive_frames(endpoint.channel(), result.socket.get());
        result.socket.close();
        const ovra_client_stats stats = endpoint.stats();
#ifdef _WIN32
        // Under Wine a reset can arrive as a clean close.
        if (row.kind == ReceiveKind::socket_error && outcome.kind == ReceiveKind::peer_closed) {
            EXPECT_EQ(outcome.code, 0);
            // The remaining checks are skipped because a clean close counts no receive error and
            // would not match this row's numbers.
            continue;
        }
#endif
        EXPECT_EQ(outcome.kind, row.kind);
        EXPECT_EQ(outcome.code, row.code);
        EXPECT_EQ(outcome.frame_completed, row.frame_completed);
        EXPECT_EQ(stats.receive_errors, row.receive_errors);
        // The protocol error row expects 0 here although its outcome carries -7: the receive loop
        // returns that code to its caller and does not put it into the statistics.
        EXPECT_EQ(stats.last_error_code, row.receive_errors != 0 ? row.code : 0);
        // The frame "abc" is a 4-byte header and 3 bytes of payload, 7 in all. The refused header
        // counts its own 4 bytes, and the connection closed at once counts none.
        EXPECT_EQ(stats.bytes_received, row.frame_completed                       ? 7u
                                        : row.kind == ReceiveKind::protocol_error ? 4u
                                                                                  : 0u);
        // The time of the last receive is set exactly when bytes have arrived, so the refused
        // header sets it too, and a connection without data leaves it at 0.
        EXPECT_EQ(stats.last_receive_unix_ns != 0, stats.bytes_received != 0);
    }
}

}  // namespace
