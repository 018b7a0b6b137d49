// ovra_network_chaos: one client in the "client" host of scripts/test_network.sh
// reading a paced stream of numbered, checksummed frames from the fault
// server, while the link goes through faults chosen at random for a seed:
// clean, partitions (both ways, one way), 5 % loss, 50 +- 20 ms delay, and
// resets. scripts/run_network_soak.sh builds and runs it.
//
//   ovra_network_chaos [--seconds N] [--seed S]
//
// Checked throughout: every frame intact and, within its connection, in
// order (a connection starts again at frame 1); after each clean phase the
// endpoint is connected again and frames flow within a bound; every stop
// (a few phases end with a stop and a start, under their fault) is prompt;
// at the end no thread and no socket is left. Exits 1 when a check failed,
// 77 outside the test network.
//
// Design notes
// - Threads: the main thread drives the phases and the stops; one reader
//   thread polls the endpoint while the client runs. The reader writes the
//   frame counters (atomics) and its failure text (under failure_mutex);
//   the main thread reads them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ovra_tcp_client.h"
#include "testing/fault_network.h"
#include "testing/numbered_frame.h"
#include "testing/process_counts.h"
#include "testing/test_time.h"

namespace {

using ovra::support::Clock;
using ovra::support::milliseconds;
using ovra::support::scaled;

constexpr uint32_t kClientId = 7;
constexpr uint32_t kFramesPerSecond = 400;

struct Shared {
    std::atomic<bool> reading{false};            // main thread sets and clears around each run
    std::atomic<uint64_t> frames{0};             // reader: frames checked
    std::atomic<uint64_t> connection_starts{0};  // reader: frames numbered 1
    std::mutex failure_mutex;                    // guards failure
    std::string failure;                         // reader: the first bad frame
};

void read_frames(ovra_client* client, Shared& shared) {
    uint8_t buffer[ovra::network::kLargestFrame];
    uint64_t previous = 0;
    while (shared.reading.load(std::memory_order_acquire)) {
        uint32_t length = 0;
        const ovra_result result = ovra_client_read(client, kClientId, buffer, sizeof buffer, &length, 50);
        if (result != OVRA_CLIENT_OK) continue;
        const uint64_t sequence = length >= 8 ? ovra::network::get_u64(buffer) : 0;
        // Frames lost with a broken connection are the connection's; a new
        // one starts at 1 again.
        const uint64_t expected = sequence == 1 ? 1 : previous + 1;
        const std::string problem = ovra::network::check_frame(buffer, length, expected);
        if (!problem.empty()) {
            std::lock_guard<std::mutex> lock(shared.failure_mutex);
            if (shared.failure.empty()) shared.failure = problem;
        }
        if (sequence == 1) shared.connection_starts.fetch_add(1, std::memory_order_relaxed);
        previous = sequence;
        shared.frames.fetch_add(1, std::memory_order_relaxed);
    }
}

struct Phase {
    const char* name;
    const char* request;  // "" for a clean link
};

}  // namespace

int main(int argc, char** argv) {
    long seconds = 120;
    unsigned long seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--seconds") seconds = std::strtol(argv[i + 1], nullptr, 10);
        if (name == "--seed") seed = std::strtoul(argv[i + 1], nullptr, 10);
    }
    std::optional<ovra::network::FaultNetwork> network = ovra::network::FaultNetwork::from_environment();
    if (!network) {
        std::fprintf(stderr, "ovra_network_chaos: %s\n", ovra::network::kNeedsFaultNetwork);
        return 77;
    }
    std::mt19937 random(static_cast<uint32_t>(seed));
    const std::string reset = "reset " + std::to_string(network->stream_port());
    const std::vector<Phase> phases = {{"clean", ""},
                                       {"partition both", "partition both"},
                                       {"partition outbound", "partition outbound"},
                                       {"partition inbound", "partition inbound"},
                                       {"loss 5%", "loss 5"},
                                       {"delay 50+-20 ms", "delay 50 20"},
                                       {"resets", reset.c_str()}};

    // Every frame paced; a token of more than a bare ACK's size lets the
    // reset fault answer it.
    std::vector<uint8_t> token(64, 0);
    const uint32_t words[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, kFramesPerSecond};
    for (int w = 0; w < 3; ++w) {
        for (int b = 0; b < 4; ++b)
            token[static_cast<std::size_t>(w * 4 + b)] = static_cast<uint8_t>(words[w] >> (8 * b));
    }
    ovra_client_endpoint_config endpoint;
    ovra_client_endpoint_config_init(&endpoint);
    endpoint.client_id = kClientId;
    endpoint.host = network->server_host().c_str();
    endpoint.port = network->stream_port();
    endpoint.token = token.data();
    endpoint.token_length = static_cast<uint32_t>(token.size());
    ovra_client_config config;
    ovra_client_config_init(&config);
    config.endpoints = &endpoint;
    config.endpoint_count = 1;
    config.queue_full_policy = OVRA_QUEUE_FULL_BLOCK;
    config.queue_capacity_messages = 1024;
    config.connect_timeout_ms = 1000;
    config.reconnect_initial_delay_ms = 100;
    config.reconnect_max_delay_ms = 1000;
    config.keepalive_time_ms = 1000;
    config.keepalive_interval_ms = 1000;

    // A client started and stopped once first: the runtime (a sanitizer's
    // helper thread, Wine's service threads) starts what it keeps for good.
    {
        ovra_client* warm_up = nullptr;
        if (ovra_client_create(&config, &warm_up) == OVRA_CLIENT_OK) {
            (void)ovra_client_start(warm_up);
            (void)ovra_client_stop(warm_up);
            (void)ovra_client_destroy(warm_up);
        }
    }
    const int threads_before = ovra::support::thread_count();
    const int handles_before = ovra::support::handle_count();
    int failures = 0;
    const auto fail = [&failures](const std::string& what) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    };
    long long worst_stop_ms = 0, worst_recovery_ms = 0;
    unsigned stops = 0, phase_count = 0;
    Shared shared;
    {
        ovra_client* client = nullptr;
        if (ovra_client_create(&config, &client) != OVRA_CLIENT_OK) {
            std::printf("FAILED: the client could not be created\n");
            return 1;
        }
        std::thread reader;
        const auto start_client = [&] {
            if (ovra_client_start(client) != OVRA_CLIENT_OK) fail("start");
            shared.reading.store(true, std::memory_order_release);
            reader = std::thread(read_frames, client, std::ref(shared));
        };
        const auto stop_client = [&](const std::string& during) {
            const auto began = Clock::now();
            if (ovra_client_stop(client) != OVRA_CLIENT_OK) fail("stop");
            const long long took = ovra::support::elapsed_since(began).count();
            worst_stop_ms = std::max(worst_stop_ms, took);
            ++stops;
            if (milliseconds(took) > scaled(milliseconds(200))) {
                fail("stop during " + during + " took " + std::to_string(took) + " ms");
            }
            shared.reading.store(false, std::memory_order_release);
            reader.join();
        };

        start_client();
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            const Phase& phase = phases[random() % phases.size()];
            const long long length_ms = 2000 + static_cast<long long>(random() % 6000);
            ++phase_count;
            if (*phase.request != '\0' && !network->request(phase.request))
                fail(std::string("request ") + phase.request);
            const uint64_t frames_before = shared.frames.load();
            std::this_thread::sleep_for(milliseconds(length_ms));
            if (random() % 4 == 0) {
                stop_client(phase.name);
                start_client();
            }
            if (!network->request("heal")) fail("heal");
            // Healed: back within a connect, one backoff step and the keep-alive
            // detection of a connection that died in the fault.
            const auto healed = Clock::now();
            const uint64_t frames_healed = shared.frames.load();
            const milliseconds bound = milliseconds(1000 + 1000 + 1000 + 1000 * network->keepalive_probes()) +
                                       scaled(milliseconds(3000));
            while (shared.frames.load() < frames_healed + kFramesPerSecond / 4 &&
                   ovra::support::elapsed_since(healed) < bound) {
                std::this_thread::sleep_for(milliseconds(20));
            }
            const long long recovery = ovra::support::elapsed_since(healed).count();
            worst_recovery_ms = std::max(worst_recovery_ms, recovery);
            if (shared.frames.load() < frames_healed + kFramesPerSecond / 4) {
                fail(std::string("no frames within ") + std::to_string(recovery) + " ms after " + phase.name +
                     " healed");
            }
            std::printf("phase %u: %-20s %5lld ms, %llu frames, recovered in %lld ms\n", phase_count,
                        phase.name, length_ms, static_cast<unsigned long long>(frames_healed - frames_before),
                        recovery);
            std::fflush(stdout);
        }
        stop_client("the last phase");
        ovra_client_stats stats;
        ovra_client_stats_init(&stats);
        (void)ovra_client_get_stats(client, kClientId, &stats);
        std::printf(
            "frames %llu, connections begun at frame 1 %llu, connect_attempts %llu, receive_errors %llu, "
            "messages_dropped %llu\n",
            static_cast<unsigned long long>(shared.frames.load()),
            static_cast<unsigned long long>(shared.connection_starts.load()),
            static_cast<unsigned long long>(stats.connect_attempts),
            static_cast<unsigned long long>(stats.receive_errors),
            static_cast<unsigned long long>(stats.messages_dropped));
        if (stats.messages_dropped != 0) fail("messages dropped under block");
        if (stats.connected != 0) fail("connected after the stop");
        ovra_client_destroy(client);
    }
    {
        std::lock_guard<std::mutex> lock(shared.failure_mutex);
        if (!shared.failure.empty()) fail("bad frame: " + shared.failure);
    }
    const auto settle = Clock::now() + scaled(milliseconds(2000));
    while (
        (ovra::support::thread_count() > threads_before || ovra::support::handle_count() > handles_before) &&
        Clock::now() < settle) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (ovra::support::thread_count() > threads_before) fail("threads left behind");
    if (handles_before >= 0 && ovra::support::handle_count() > handles_before) fail("handles left behind");
    std::printf("seed %lu, %ld s, %u phases, %u stops (worst %lld ms), worst recovery %lld ms: %s\n", seed,
                seconds, phase_count, stops, worst_stop_ms, worst_recovery_ms,
                failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
