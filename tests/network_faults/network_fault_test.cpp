// The client across a real link between two hosts, with faults on the link:
// partitions, loss, delay with jitter, and resets. Runs only inside the test
// network of scripts/test_network.sh (the client host), and skips elsewhere.
//
// Every case ends with a stop while its fault is still in place, which must
// return within the bound of a prompt stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ovra_tcp_client.h"
#include "testing/client_fixture.h"
#include "testing/fault_network.h"
#include "testing/numbered_frame.h"
#include "testing/process_counts.h"
#include "testing/test_time.h"

namespace ovra::network {
namespace {

using support::Bytes;
using support::Clock;
using support::elapsed_since;
using support::EventList;
using support::EventRecorder;
using support::handle_count;
using support::milliseconds;
using support::RecordedEvent;
using support::scaled;
using support::TestClient;
using support::TestConfig;
using support::thread_count;

constexpr int32_t kTimedOut = 10060;
constexpr int32_t kConnectionReset = 10054;
constexpr milliseconds kPromptStop{200};

uint64_t unix_now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// One figure for docs/reliability.md; scripts/test_network.sh collects the lines.
void record_figure(const std::string& text) {
    std::printf("figure: %s\n", text.c_str());
    std::fflush(stdout);
}

std::string platform_name() {
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

long long ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

Bytes little_endian_words(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (const uint32_t word : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
    return out;
}

class NetworkFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        network_ = FaultNetwork::from_environment();
        if (!network_) {
            GTEST_SKIP() << kNeedsFaultNetwork;
        }
        std::string reply;
        ASSERT_TRUE(network_->request("heal", &reply)) << reply;
    }

    void TearDown() override {
        if (network_) {
            EXPECT_TRUE(network_->request("heal"));
        }
    }

    // Puts a fault on the link (or "heal"); false, with a failure, when the
    // network could not do it.
    bool fault(const std::string& words) {
        std::string reply;
        const bool applied = network_->request(words, &reply);
        EXPECT_TRUE(applied) << words << ": " << reply;
        return applied;
    }

    // Packets the fault rules dropped or answered since the last heal.
    long long fault_packets() {
        std::string reply;
        EXPECT_TRUE(network_->request("counters", &reply)) << reply;
        return std::atoll(reply.c_str());
    }

    TestConfig& configure(TestConfig& config, EventRecorder& recorder) {
        config.host(0, network_->server_host()).record(recorder);
        return config;
    }

    // Stops the client with `fault` still in place; the stop must be prompt.
    void expect_prompt_stop(TestClient& client, const std::string& fault) {
        const auto started = Clock::now();
        EXPECT_EQ(client.stop(), OVRA_CLIENT_OK);
        const milliseconds took = elapsed_since(started);
        record_figure(platform_name() + " stop during " + fault + ": " + std::to_string(took.count()) +
                      " ms");
        EXPECT_LE(took, scaled(kPromptStop)) << "stop during " << fault;
    }

    std::optional<FaultNetwork> network_;
};

// The time of the first event after index `from` that satisfies `match`, and its index.
std::optional<std::size_t> find_event(const EventList& events, std::size_t from,
                                      const std::function<bool(const RecordedEvent&)>& match) {
    for (std::size_t i = from; i < events.size(); ++i) {
        if (match(events[i])) return i;
    }
    return std::nullopt;
}

// Checks, for a run of failed cycles, that each backoff wait (from a
// DISCONNECTED event to the next CONNECTING) lies within the doubling rule:
// at least half its base (event delivery adds its own delays on both ends)
// and at most the base plus a quarter plus generous room.
void expect_doubling_backoff(const EventList& events, uint32_t initial_ms, uint32_t max_ms,
                             std::size_t cycles) {
    const EventList states = support::only_states(events);
    uint32_t base = initial_ms;
    std::size_t checked = 0;
    for (std::size_t i = 0; i + 1 < states.size() && checked < cycles; ++i) {
        if (!states[i].is_state(OVRA_STATE_DISCONNECTED) || !states[i + 1].is_state(OVRA_STATE_CONNECTING))
            continue;
        const long long wait = ms_between(states[i].at, states[i + 1].at);
        EXPECT_GE(wait, base / 2) << "backoff wait " << checked << " (base " << base << " ms)";
        EXPECT_LE(milliseconds(wait),
                  milliseconds(std::min(base + base / 4, max_ms)) + scaled(milliseconds(400)))
            << "backoff wait " << checked << " (base " << base << " ms)";
        base = base < max_ms / 2 ? base * 2 : max_ms;
        ++checked;
    }
    EXPECT_EQ(checked, cycles) << support::describe(events);
}

// ---------------------------------------------------------------------------
// Half-open: a partition of an idle connection is found by keep-alive.
// ---------------------------------------------------------------------------
class HalfOpenTest : public NetworkFaultTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HalfOpenTest, KeepAliveEndsTheConnectionWithinTimePlusProbes) {
    const std::string direction = GetParam();
    EventRecorder recorder;
    TestConfig config(network_->hold_port());
    configure(config, recorder);
    config.config().keepalive_time_ms = 1000;
    config.config().keepalive_interval_ms = 1000;
    config.config().connect_timeout_ms = 1000;
    config.config().reconnect_initial_delay_ms = 100;
    config.config().reconnect_max_delay_ms = 400;
    TestClient client(config);
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);

    // Frame 1 is the last thing the server says; from then on the line is idle.
    const std::optional<Bytes> greeting =
        client.read(support::test_client_id(0), scaled(milliseconds(10000)));
    ASSERT_TRUE(greeting.has_value()) << recorder.describe();
    EXPECT_EQ(check_frame(greeting->data(), greeting->size(), 1), "");

    ASSERT_TRUE(fault("partition " + direction));
    const auto partitioned = Clock::now();
    const milliseconds system_bound(1000 + 1000 * static_cast<long long>(network_->keepalive_probes()));
    ASSERT_TRUE(
        recorder.wait_for_states(OVRA_STATE_DISCONNECTED, 1, system_bound + scaled(milliseconds(5000))))
        << recorder.describe();
    const EventList events = recorder.events();
    const std::size_t end =
        *find_event(events, 0, [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_DISCONNECTED); });
    const long long detected = ms_between(partitioned, events[end].at);
    record_figure(platform_name() + " half-open (partition " + direction +
                  ", keep-alive 1000/1000 ms, probes " + std::to_string(network_->keepalive_probes()) +
                  ") detected after " + std::to_string(detected) + " ms");

    // Under Wine the error of a connection that keep-alive gave up can be
    // taken by Wine's socket layer before the library sees it, and the end
    // then looks like the peer's close (code 0); any other code is wrong.
    const bool wine_close = running_under_wine() && events[end].code == 0;
    if (!wine_close) {
        EXPECT_EQ(events[end].code, kTimedOut) << recorder.describe();
    }
    const std::string end_text = wine_close ? "peer closed connection" : "receive failed, socket_error=10060";
    const int32_t end_level = wine_close ? OVRA_LOG_INFO : OVRA_LOG_WARNING;
    ASSERT_TRUE(recorder.wait_for(scaled(milliseconds(2000)), [&](const EventList& all) {
        return find_event(all, end, [&](const RecordedEvent& e) { return e.is_log(end_level, end_text); })
            .has_value();
    })) << recorder.describe();
    // The probes run one interval apart after the idle time; nothing else may
    // end the connection sooner, and the system's probes bound it.
    EXPECT_GE(milliseconds(detected), milliseconds(1000 * network_->keepalive_probes()) - milliseconds(300));
    EXPECT_LE(milliseconds(detected), system_bound + scaled(milliseconds(2500)));
    const ovra_client_stats stats = client.stats();
    EXPECT_EQ(stats.receive_errors, wine_close ? 0u : 1u);
    if (wine_close) {
        record_figure(platform_name() + " half-open (partition " + direction +
                      ") ended as a close under Wine");
    }

    // The client is now reconnecting into the partition.
    expect_prompt_stop(client, "a partition (" + direction + ")");
}

INSTANTIATE_TEST_SUITE_P(Directions, HalfOpenTest, ::testing::Values("both", "inbound"));

// ---------------------------------------------------------------------------
// A partition during the connect: 10060, doubling backoff, and back once healed.
// ---------------------------------------------------------------------------
class PartitionedConnectTest : public NetworkFaultTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PartitionedConnectTest, TimesOutBacksOffAndReconnectsWithinOneStepOfTheHeal) {
    const std::string direction = GetParam();
    constexpr uint32_t kConnectTimeout = 1000, kInitial = 200, kMax = 800;
    ASSERT_TRUE(fault("partition " + direction));
    EventRecorder recorder;
    TestConfig config(network_->hold_port());
    configure(config, recorder);
    config.config().connect_timeout_ms = kConnectTimeout;
    config.config().reconnect_initial_delay_ms = kInitial;
    config.config().reconnect_max_delay_ms = kMax;
    TestClient client(config);
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);

    constexpr std::size_t kCycles = 3;
    const auto failed_connect = [](const RecordedEvent& e) {
        return e.is_log(OVRA_LOG_WARNING, "connect failed, socket_error=10060");
    };
    // Each cycle's warning follows its state event; waiting for the warnings waits for both.
    ASSERT_TRUE(recorder.wait_for(
        milliseconds(kCycles * (kConnectTimeout + kMax)) + scaled(milliseconds(5000)),
        [&](const EventList& all) { return support::count_events(all, failed_connect) >= kCycles; }))
        << recorder.describe();
    const EventList events = recorder.events();
    const EventList states = support::only_states(events);
    for (std::size_t i = 0; i + 1 < states.size() && i < 2 * kCycles; i += 2) {
        ASSERT_TRUE(states[i].is_state(OVRA_STATE_CONNECTING)) << recorder.describe();
        ASSERT_TRUE(states[i + 1].is_state(OVRA_STATE_DISCONNECTED, kTimedOut)) << recorder.describe();
        const long long attempt = ms_between(states[i].at, states[i + 1].at);
        EXPECT_GE(attempt, kConnectTimeout - 100) << "attempt " << i / 2;
        EXPECT_LE(milliseconds(attempt), milliseconds(kConnectTimeout) + scaled(milliseconds(1000)))
            << "attempt " << i / 2;
    }
    // Every cycle so far ended the same way.
    EXPECT_EQ(
        support::count_events(events,
                              [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_DISCONNECTED); }),
        support::count_events(
            events, [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_DISCONNECTED, kTimedOut); }))
        << recorder.describe();
    expect_doubling_backoff(events, kInitial, kMax, kCycles - 1);

    ASSERT_TRUE(fault("heal"));
    const auto healed = Clock::now();
    // The attempt under way may still run out; then one backoff step at most.
    ASSERT_TRUE(recorder.wait_for_states(OVRA_STATE_CONNECTED, 1,
                                         milliseconds(kConnectTimeout + kMax) + scaled(milliseconds(1500))))
        << recorder.describe();
    const EventList after = recorder.events();
    const std::size_t connected =
        *find_event(after, 0, [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_CONNECTED); });
    const long long recovery = ms_between(healed, after[connected].at);
    record_figure(platform_name() + " reconnect after a partition (" + direction + ") healed: " +
                  std::to_string(recovery) + " ms (connect_timeout_ms 1000, reconnect_max_delay_ms 800)");
    EXPECT_LE(milliseconds(recovery), milliseconds(kConnectTimeout + kMax) + scaled(milliseconds(1000)));
    const std::optional<Bytes> greeting = client.read(support::test_client_id(0), scaled(milliseconds(5000)));
    ASSERT_TRUE(greeting.has_value());
    EXPECT_EQ(check_frame(greeting->data(), greeting->size(), 1), "");

    ASSERT_TRUE(fault("partition " + direction));
    expect_prompt_stop(client, "a partition of a connected endpoint (" + direction + ")");
}

INSTANTIATE_TEST_SUITE_P(Directions, PartitionedConnectTest, ::testing::Values("both", "outbound"));

// ---------------------------------------------------------------------------
// Loss and delay: a stream of numbered, checksummed frames arrives whole.
// ---------------------------------------------------------------------------
struct StreamCase {
    const char* name;
    const char* fault;
    // Least median latency that shows the fault was on the path (0: none).
    long long least_median_latency_ms;
    bool counts_dropped_packets;
};

class StreamTest : public NetworkFaultTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, EveryFrameArrivesIntactAndInOrderUnderBlock) {
    const StreamCase& c = GetParam();
    // The first frames are paced, so their latency is the network's; the
    // rest go as fast as the link and the host take them.
    constexpr uint32_t kFrames = 6000, kPaced = 1000, kPacedRate = 500;
    ASSERT_TRUE(fault(c.fault));
    EventRecorder recorder;
    TestConfig config(network_->stream_port());
    configure(config, recorder).token(0, little_endian_words({kFrames, kPaced, kPacedRate}));
    config.config().queue_full_policy = OVRA_QUEUE_FULL_BLOCK;
    config.config().queue_capacity_messages = 256;
    config.config().connect_timeout_ms = 5000;
    config.config().token_send_timeout_ms = 5000;
    TestClient client(config);
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(client.start(), OVRA_CLIENT_OK);

    std::vector<long long> latencies_us;
    latencies_us.reserve(kPaced);
    Clock::time_point fast_start{}, fast_end{};
    uint64_t fast_bytes = 0;
    const auto deadline = Clock::now() + scaled(milliseconds(60000));
    uint8_t buffer[kLargestFrame];
    for (uint64_t expected = 1; expected <= kFrames; ++expected) {
        uint32_t length = 0;
        ovra_result result = OVRA_CLIENT_TIMEOUT;
        while (result == OVRA_CLIENT_TIMEOUT && Clock::now() < deadline) {
            result = ovra_client_read(client.get(), support::test_client_id(0), buffer, sizeof buffer,
                                      &length, 100);
        }
        ASSERT_EQ(result, OVRA_CLIENT_OK) << "waiting for frame " << expected << "\n" << recorder.describe();
        const std::string problem = check_frame(buffer, length, expected);
        ASSERT_EQ(problem, "") << recorder.describe();
        if (expected <= kPaced) {
            latencies_us.push_back(static_cast<long long>(unix_now_ns() - frame_sent_unix_ns(buffer)) / 1000);
        } else {
            if (expected == kPaced + 1) fast_start = Clock::now();
            fast_bytes += 4 + length;
            fast_end = Clock::now();
        }
    }

    std::sort(latencies_us.begin(), latencies_us.end());
    const long long median = latencies_us[latencies_us.size() / 2] / 1000;
    const long long p99 = latencies_us[latencies_us.size() * 99 / 100] / 1000;
    const double seconds = std::max(1e-3, std::chrono::duration<double>(fast_end - fast_start).count());
    const ovra_client_stats stats = client.stats();
    const long long packets = c.counts_dropped_packets ? fault_packets() : 0;
    char line[256];
    std::snprintf(
        line, sizeof line,
        "%s %s: %u frames intact and in order; paced latency median %lld ms, p99 %lld ms, max %lld ms; "
        "unpaced %.0f frames/s, %.2f MiB/s; %lld packets dropped; queue_full_events %llu",
        platform_name().c_str(), c.name, kFrames, median, p99, latencies_us.back() / 1000,
        static_cast<double>(kFrames - kPaced) / seconds,
        static_cast<double>(fast_bytes) / seconds / (1024.0 * 1024.0), packets,
        static_cast<unsigned long long>(stats.queue_full_events));
    record_figure(line);

    // One connection carried everything; nothing was dropped.
    EXPECT_EQ(stats.connect_attempts, 1u) << recorder.describe();
    EXPECT_EQ(stats.frames_received, kFrames);
    EXPECT_EQ(stats.messages_dropped, 0u);
    EXPECT_EQ(
        support::count_events(recorder.events(),
                              [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_DISCONNECTED); }),
        0u)
        << recorder.describe();
    // The fault was really on the path.
    EXPECT_GE(median, c.least_median_latency_ms);
    if (c.counts_dropped_packets) {
        EXPECT_GT(packets, 0);
    }

    expect_prompt_stop(client, std::string(c.name));
}

INSTANTIATE_TEST_SUITE_P(Faults, StreamTest,
                         ::testing::Values(StreamCase{"loss 5%", "loss 5", 0, true},
                                           StreamCase{"delay 50+-20 ms", "delay 50 20", 30, false}),
                         [](const ::testing::TestParamInfo<StreamCase>& param) {
                             return std::string(param.param.counts_dropped_packets ? "Loss" : "Delay");
                         });

// ---------------------------------------------------------------------------
// A reset storm: every connection is reset once it carries the token.
// ---------------------------------------------------------------------------
TEST_F(NetworkFaultTest, ResetStormCountsEachResetAndBacksOffAndLeavesNothingBehind) {
    constexpr uint32_t kInitial = 50, kMax = 400;
    constexpr std::size_t kCycles = 6;
    // The handshake passes; the first packet that carries data is answered
    // with a reset (the agent rejects the client's larger packets).
    ASSERT_TRUE(fault("reset " + std::to_string(network_->hold_port())));
    EventRecorder recorder;
    TestConfig config(network_->hold_port());
    configure(config, recorder).token(0, Bytes(64, 0x5a));
    config.config().connect_timeout_ms = 2000;
    config.config().reconnect_initial_delay_ms = kInitial;
    config.config().reconnect_max_delay_ms = kMax;
    // Wine starts threads of its own with the first sockets; a first client
    // that connects and stops leaves only those behind.
    {
        TestConfig warm_up(network_->stream_port());
        warm_up.host(0, network_->server_host());
        TestClient first(warm_up);
        ASSERT_EQ(first.start(), OVRA_CLIENT_OK);
        const auto until = Clock::now() + scaled(milliseconds(5000));
        while (first.stats().connected == 0 && Clock::now() < until)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_EQ(first.stop(), OVRA_CLIENT_OK);
    }
    // The first wait of this thread on a condition variable makes the thread
    // runtime create kernel objects for the thread and for that variable
    // (Windows), which live until the thread or the recorder ends: have them
    // made before counting.
    (void)recorder.wait_for(milliseconds(1), [](const EventList&) { return false; });
    const int threads_before = thread_count();
    const int handles_before = handle_count();
    // Wine's sockets often show a reset connection as one the peer closed:
    // its server can take the error before the library's recv sees it, and
    // the poll then shows a bare hang-up, as for a close. There a cycle ends
    // either way; on Windows itself and on Linux always as a receive failure.
    const bool resets_may_look_closed = running_under_wine();
    const auto reset_end = [](const RecordedEvent& e) {
        return e.is_state(OVRA_STATE_DISCONNECTED, kConnectionReset);
    };
    const auto close_end = [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_DISCONNECTED, 0); };
    {
        TestClient client(config);
        ASSERT_TRUE(client.valid());
        ASSERT_EQ(client.start(), OVRA_CLIENT_OK);
        ASSERT_TRUE(recorder.wait_for_states(OVRA_STATE_DISCONNECTED, kCycles,
                                             milliseconds(kCycles * kMax) + scaled(milliseconds(8000))))
            << recorder.describe();
        expect_prompt_stop(client, "a reset storm");

        const EventList events = recorder.events();
        const std::size_t disconnects = support::count_events(
            events, [](const RecordedEvent& e) { return e.is_state(OVRA_STATE_DISCONNECTED); });
        // Each connection: connected, then the reset ends the receive.
        const std::size_t resets = support::count_events(events, reset_end);
        const std::size_t closes = resets_may_look_closed ? support::count_events(events, close_end) : 0;
        EXPECT_EQ(resets + closes, disconnects) << recorder.describe();
        EXPECT_EQ(support::count_events(events,
                                        [](const RecordedEvent& e) {
                                            return e.is_log(OVRA_LOG_WARNING,
                                                            "receive failed, socket_error=10054");
                                        }),
                  resets)
            << recorder.describe();
        const ovra_client_stats stats = client.stats();
        EXPECT_EQ(stats.receive_errors, resets);
        if (!resets_may_look_closed) {
            EXPECT_EQ(stats.last_error_code, kConnectionReset);
        }
        EXPECT_EQ(stats.connected, 0u);
        EXPECT_GE(fault_packets(), static_cast<long long>(disconnects));
        expect_doubling_backoff(events, kInitial, kMax, kCycles - 1);
        record_figure(platform_name() + " reset storm: " + std::to_string(disconnects) + " resets, " +
                      std::to_string(resets) + " of them seen as receive errors (receive_errors " +
                      std::to_string(stats.receive_errors) + ")");
    }
    // Threads end with the stop, sockets are closed; the counts may settle a
    // moment later under Wine, whose threads and handles go lazily.
    const auto settle = Clock::now() + scaled(milliseconds(2000));
    while ((thread_count() > threads_before || handle_count() > handles_before) && Clock::now() < settle) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_LE(thread_count(), threads_before);
    // Windows (and Wine) may keep one or two kernel objects that its thread
    // runtime made lazily during the run; a handle left by each connection
    // (a socket, an event) would exceed that by far, with kCycles of them.
    constexpr int kRuntimeObjects = 2;
    static_assert(kCycles > 2 * kRuntimeObjects, "a leak per connection must stand out");
    if (handles_before >= 0) {
        EXPECT_LE(handle_count(), handles_before + kRuntimeObjects);
    }
}

}  // namespace
}  // namespace ovra::network
