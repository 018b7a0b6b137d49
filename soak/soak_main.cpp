// ovra_soak: drives one client with three endpoints against the chaos server
// for a bounded time or number of runs, and checks after every stop what a
// stop guarantees.
//
//   ovra_soak [--seconds N | --minutes N] [--seed S] [--max-runs N]
//             [--progress-seconds N]
//
// Each run: (sometimes) destroy the client and create a new one with a fresh
// configuration (polling and callback clients alternate, and the full-queue
// policy rotates through block, drop and disconnect), start it, let it run
// for a random while with consumers that are sometimes slow, stop it (or, for
// a callback client, sometimes destroy it running), then check:
// - every delivered message intact and in order within its connection;
// - under block, every frame of a connection the client read to its end was
//   delivered (the server knows what it fully sent and saw the client close
//   its side before the stop began);
// - frames_received == messages_queued + messages_dropped once idle (under
//   disconnect, plus the frames that met the full ring and ended their
//   connection); under block nothing dropped;
// - reconnects == connect_attempts - 1; connected == 0;
// - OVRA_STATE_STOPPED exactly once per endpoint, as its last state event;
// - the stop returned within a generous bound (the worst is reported);
// - on Linux: no socket and no thread left over, resident memory not growing.
//
// Design notes
// - Threads: the main thread drives; one polling reader per endpoint in
//   polling runs; the client's own threads call on_message (one dispatcher
//   per endpoint, so each endpoint's checker has one writer), on_state and
//   on_log (the event dispatcher; run_events_ is guarded by events_mutex_).
// - The main thread reads a checker only after the stop has returned and the
//   readers are joined, so the checkers need no lock.
// - The seed decides every plan of the server and every choice of the
//   driver; only timing differs between two runs with the same seed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chaos_server.h"
#include "message_checker.h"
#include "ovra_tcp_client.h"
#include "soak_payload.h"
#include "testing/process_counts.h"
#include "testing/test_time.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OVRA_SOAK_SANITIZED 1
#else
#define OVRA_SOAK_SANITIZED 0
#endif

namespace ovra::soak {
namespace {

using support::milliseconds;

constexpr std::size_t kEndpoints = 3;
// Runs shorter than this, stretched by the time scale, may end before a
// worker has begun its first cycle: under Wine on two loaded cores a run of
// more than 50 ms ended before it.
constexpr milliseconds kShortRun{50};

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Options {
    double seconds = 60;
    uint64_t seed = 1;
    uint64_t max_runs = 0;  // 0: no limit
    double progress_seconds = 0;
};

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        char* end = nullptr;
        if (name == "--seconds") {
            options.seconds = std::strtod(value, &end);
        } else if (name == "--minutes") {
            options.seconds = std::strtod(value, &end) * 60;
        } else if (name == "--seed") {
            options.seed = std::strtoull(value, &end, 10);
        } else if (name == "--max-runs") {
            options.max_runs = std::strtoull(value, &end, 10);
        } else if (name == "--progress-seconds") {
            options.progress_seconds = std::strtod(value, &end);
        } else {
            return false;
        }
        if (end == value || *end != '\0') return false;
    }
    return options.seconds > 0;
}

struct StateEvent {
    uint32_t client_id;
    int32_t state;
    int32_t code;
};

struct Endpoint {
    uint32_t client_id = 0;
    MessageChecker checker;  // one writer: the endpoint's consumer
    // Consumer behaviour of the run.
    uint32_t slow_every = 0;  // 0: never pauses
    uint32_t slow_ms = 0;
    uint64_t consumed = 0;
    // Statistics after the previous stop of the same client.
    ovra_client_stats before{};
    uint64_t depth_before_start = 0;
    // Reader thread of a polling run.
    std::thread reader;
    std::string reader_error;
};

// One client and what the soak knows about it.
struct SoakClient {
    ovra_client* handle = nullptr;
    uint64_t generation = 0;
    bool callback_mode = false;
    uint32_t policy = OVRA_QUEUE_FULL_BLOCK;
    uint32_t capacity = 0;
    Endpoint endpoints[kEndpoints];
    std::vector<uint8_t> tokens[kEndpoints];
    std::string hosts[kEndpoints];

    std::mutex events_mutex;
    std::vector<StateEvent> run_events;  // guarded by events_mutex
    std::atomic<uint64_t> log_lines{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> stop_returned{false};

    Endpoint* find(uint32_t client_id) {
        for (Endpoint& endpoint : endpoints) {
            if (endpoint.client_id == client_id) return &endpoint;
        }
        return nullptr;
    }
};

void consume(Endpoint& endpoint, const uint8_t* data, uint32_t length) {
    endpoint.checker.add(data, length);
    ++endpoint.consumed;
    if (endpoint.slow_every != 0 && endpoint.consumed % endpoint.slow_every == 0) {
        std::this_thread::sleep_for(milliseconds(endpoint.slow_ms));
    }
}

void on_message(void* user_data, uint32_t client_id, const uint8_t* data, uint32_t length) {
    SoakClient* client = static_cast<SoakClient*>(user_data);
    Endpoint* endpoint = client->find(client_id);
    if (endpoint != nullptr) consume(*endpoint, data, length);
}

void on_state(void* user_data, uint32_t client_id, int32_t state, int32_t code) {
    SoakClient* client = static_cast<SoakClient*>(user_data);
    std::lock_guard<std::mutex> lock(client->events_mutex);
    client->run_events.push_back({client_id, state, code});
}

void on_log(void* user_data, uint32_t, int32_t, const char*) {
    static_cast<SoakClient*>(user_data)->log_lines.fetch_add(1);
}

void read_until_stopped(SoakClient& client, Endpoint& endpoint) {
    uint8_t buffer[1024];
    for (;;) {
        uint32_t length = 0;
        // Looked at before the read: a STOPPED read that began after the stop
        // returned has seen every message the workers stored.
        const bool stop_over = client.stop_returned.load();
        const ovra_result result =
            ovra_client_read(client.handle, endpoint.client_id, buffer, sizeof(buffer), &length, 20);
        if (result == OVRA_CLIENT_OK) {
            consume(endpoint, buffer, length);
        } else if (result == OVRA_CLIENT_TIMEOUT) {
            continue;
        } else if (result == OVRA_CLIENT_STOPPED) {
            if (!client.stopping.load()) {
                endpoint.reader_error = "a read answered STOPPED while the client ran";
                return;
            }
            // A worker may still store the rest of its chunk until the stop
            // has joined it: once the stop has returned, take what is left.
            if (stop_over) return;
            std::this_thread::sleep_for(milliseconds(1));
        } else {
            endpoint.reader_error = "a read answered " + std::to_string(result);
            return;
        }
    }
}

ovra_client_stats get_stats(const SoakClient& client, const Endpoint& endpoint) {
    ovra_client_stats stats;
    ovra_client_stats_init(&stats);
    if (ovra_client_get_stats(client.handle, endpoint.client_id, &stats) != OVRA_CLIENT_OK) {
        std::memset(&stats, 0, sizeof(stats));
    }
    return stats;
}

const char* policy_name(uint32_t policy) {
    return policy == OVRA_QUEUE_FULL_BLOCK ? "block" : policy == OVRA_QUEUE_FULL_DROP ? "drop" : "disconnect";
}

struct Figures {
    uint64_t runs = 0;
    uint64_t clients = 0;
    uint64_t runs_by_policy[3] = {};
    uint64_t polling_runs = 0;
    uint64_t callback_runs = 0;
    uint64_t destroyed_running = 0;
    uint64_t messages = 0;
    uint64_t empty_messages = 0;
    uint64_t frames_received = 0;
    uint64_t bytes_received = 0;
    uint64_t dropped_by_policy = 0;
    uint64_t discarded_at_restart = 0;
    uint64_t queue_full_events = 0;
    uint64_t connect_attempts = 0;
    uint64_t protocol_errors = 0;
    uint64_t receive_errors = 0;
    uint64_t required_connections = 0;
    uint64_t required_frames = 0;
    uint64_t lost_under_block = 0;
    uint64_t resource_checks = 0;
    double worst_stop_ms = 0;
    uint64_t errors = 0;
};

class Soak {
public:
    explicit Soak(const Options& options)
        : options_(options), random_(options.seed, 0xd1e), server_(options.seed, kEndpoints) {}

    int run();

private:
    void error(const std::string& text);
    bool create_client();
    void destroy_client();
    void one_run();
    void check_run(SoakClient& client, Clock::time_point stop_called, bool destroyed, uint64_t run,
                   uint32_t run_ms);
    void check_resources(uint64_t run);
    bool wait_server_idle();
    void progress(bool final_line);

    Options options_;
    SoakRandom random_;
    ChaosServer server_;
    std::unique_ptr<SoakClient> client_;
    uint64_t generation_ = 0;
    Figures figures_;
    milliseconds stop_bound_ = support::scaled(milliseconds(10000));
    Clock::time_point began_ = Clock::now();
    Clock::time_point last_progress_ = Clock::now();
    int base_descriptors_ = -1;
    int base_threads_ = -1;
    uint64_t rss_after_warmup_ = 0;
    uint64_t rss_latest_ = 0;
    uint64_t rss_peak_ = 0;
};

void Soak::error(const std::string& text) {
    ++figures_.errors;
    if (figures_.errors <= 50) {
        std::printf("ERROR (run %" PRIu64 "): %s\n", figures_.runs, text.c_str());
        std::fflush(stdout);
    }
}

bool Soak::create_client() {
    auto client = std::make_unique<SoakClient>();
    client->generation = generation_++;
    client->callback_mode = client->generation % 2 == 1;
    client->policy = static_cast<uint32_t>((client->generation / 2) % 3);
    const uint32_t capacities[] = {1, 2, 3, 4, 8, 16, 64, 1024};
    client->capacity = capacities[random_.below(8)];

    ovra_client_config config;
    ovra_client_config_init(&config);
    ovra_client_endpoint_config records[kEndpoints];
    for (std::size_t e = 0; e < kEndpoints; ++e) {
        Endpoint& endpoint = client->endpoints[e];
        endpoint.client_id = static_cast<uint32_t>(1 + e + 3 * (client->generation % 100000));
        const uint32_t token_length = random_.chance(25) ? 0 : random_.between(1, 20000);
        client->tokens[e].resize(token_length);
        for (uint32_t i = 0; i < token_length; ++i) client->tokens[e][i] = static_cast<uint8_t>(i * 7 + e);
        client->hosts[e] = "127.0.0.1";
        ovra_client_endpoint_config_init(&records[e]);
        records[e].client_id = endpoint.client_id;
        records[e].host = client->hosts[e].c_str();
        records[e].port = server_.port(e);
        records[e].token = client->tokens[e].empty() ? nullptr : client->tokens[e].data();
        records[e].token_length = token_length;
        server_.set_token_length(e, token_length);
    }
    config.endpoints = records;
    config.endpoint_count = kEndpoints;
    config.queue_capacity_messages = client->capacity;
    config.queue_full_policy = client->policy;
    const uint32_t chunks[] = {4096, 4100, 16384, 65536};
    config.receive_chunk_bytes = chunks[random_.below(4)];
    config.socket_receive_buffer_bytes = random_.chance(50) ? 4096 : random_.between(4096, 1u << 20);
    config.connect_timeout_ms = 3000;
    config.token_send_timeout_ms = 5000;
    config.poll_interval_ms = random_.between(5, 50);
    config.reconnect_initial_delay_ms = random_.between(1, 20);
    config.reconnect_max_delay_ms = config.reconnect_initial_delay_ms + random_.between(0, 150);
    config.stable_connection_ms = random_.between(0, 100);
    if (client->callback_mode) config.on_message = on_message;
    config.on_state = on_state;
    if (random_.chance(50)) config.on_log = on_log;
    config.user_data = client.get();
    const ovra_result created = ovra_client_create(&config, &client->handle);
    if (created != OVRA_CLIENT_OK) {
        error("create answered " + std::to_string(created));
        return false;
    }
    ++figures_.clients;
    client_ = std::move(client);
    return true;
}

void Soak::destroy_client() {
    if (!client_) return;
    if (client_->handle != nullptr) {
        const ovra_result destroyed = ovra_client_destroy(client_->handle);
        if (destroyed != OVRA_CLIENT_OK) error("destroy answered " + std::to_string(destroyed));
    }
    client_.reset();
}

bool Soak::wait_server_idle() {
    const Clock::time_point give_up = Clock::now() + support::scaled(milliseconds(20000));
    while (server_.live_connections() != 0) {
        if (Clock::now() > give_up) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

void Soak::one_run() {
    if (!client_ || random_.chance(15)) {
        destroy_client();
        if (!create_client()) return;
    }
    SoakClient& client = *client_;
    const uint64_t run = figures_.runs++;
    ++figures_.runs_by_policy[client.policy];
    ++(client.callback_mode ? figures_.callback_runs : figures_.polling_runs);
    {
        std::lock_guard<std::mutex> lock(client.events_mutex);
        client.run_events.clear();
    }
    for (Endpoint& endpoint : client.endpoints) {
        endpoint.checker.begin(client.policy == OVRA_QUEUE_FULL_BLOCK);
        endpoint.consumed = 0;
        endpoint.reader_error.clear();
        const bool slow = random_.chance(35);
        endpoint.slow_every = slow ? random_.between(1, 40) : 0;
        endpoint.slow_ms = random_.between(1, 4);
    }
    client.stopping.store(false);
    client.stop_returned.store(false);
    const ovra_result started = ovra_client_start(client.handle);
    if (started != OVRA_CLIENT_OK) {
        error("start answered " + std::to_string(started));
        return;
    }
    if (random_.chance(10) && ovra_client_start(client.handle) != OVRA_CLIENT_INVALID_STATE) {
        error("a second start of a running client did not answer INVALID_STATE");
    }
    if (!client.callback_mode) {
        for (Endpoint& endpoint : client.endpoints) {
            endpoint.reader = std::thread([&client, &endpoint] { read_until_stopped(client, endpoint); });
        }
    }
    const uint32_t run_ms = random_.chance(10) ? random_.between(1000, 3000) : random_.between(5, 600);
    std::this_thread::sleep_for(milliseconds(run_ms));

    const bool destroy_running = client.callback_mode && random_.chance(20);
    client.stopping.store(true);
    const Clock::time_point stop_called = Clock::now();
    const ovra_result stopped =
        destroy_running ? ovra_client_destroy(client.handle) : ovra_client_stop(client.handle);
    const double stop_ms = ms_between(stop_called, Clock::now());
    client.stop_returned.store(true);
    figures_.worst_stop_ms = std::max(figures_.worst_stop_ms, stop_ms);
    if (stopped != OVRA_CLIENT_OK)
        error(std::string(destroy_running ? "destroy" : "stop") + " answered " + std::to_string(stopped));
    if (stop_ms > static_cast<double>(stop_bound_.count())) {
        error("a stop took " + std::to_string(stop_ms) + " ms");
    }
    if (destroy_running) {
        client.handle = nullptr;
        ++figures_.destroyed_running;
    }
    for (Endpoint& endpoint : client.endpoints) {
        if (endpoint.reader.joinable()) endpoint.reader.join();
        if (!endpoint.reader_error.empty())
            error("endpoint " + std::to_string(endpoint.client_id) + ": " + endpoint.reader_error);
        endpoint.checker.end();
    }
    if (!destroy_running && random_.chance(10)) {
        std::size_t events_before = 0;
        {
            std::lock_guard<std::mutex> lock(client.events_mutex);
            events_before = client.run_events.size();
        }
        if (ovra_client_stop(client.handle) != OVRA_CLIENT_OK) error("a second stop did not answer OK");
        std::lock_guard<std::mutex> lock(client.events_mutex);
        if (client.run_events.size() != events_before) error("a second stop posted events");
    }
    if (!wait_server_idle()) error("the server's connections did not end after the stop");
    check_run(client, stop_called, destroy_running, run, run_ms);
    server_.forget_finished(stop_called);
    if (destroy_running) client_.reset();
    check_resources(run);
}

bool fin_ending(Ending ending) {
    return ending == Ending::clean_close || ending == Ending::close_mid_header ||
           ending == Ending::close_mid_payload || ending == Ending::overlong_header;
}

void Soak::check_run(SoakClient& client, Clock::time_point stop_called, bool destroyed, uint64_t run,
                     uint32_t run_ms) {
    std::vector<StateEvent> events;
    {
        std::lock_guard<std::mutex> lock(client.events_mutex);
        events = client.run_events;
    }
    for (std::size_t e = 0; e < kEndpoints; ++e) {
        Endpoint& endpoint = client.endpoints[e];
        const std::string who = "endpoint " + std::to_string(endpoint.client_id) + " (" +
                                policy_name(client.policy) +
                                (client.callback_mode ? ", callback" : ", polling") + ", capacity " +
                                std::to_string(client.capacity) + ")";
        for (const std::string& text : endpoint.checker.errors()) error(who + ": " + text);
        figures_.messages += endpoint.checker.messages();
        figures_.empty_messages += endpoint.checker.empty_messages();

        // The stopped event: once, and the endpoint's last state event.
        std::size_t stopped_events = 0;
        bool after_stopped = false;
        uint64_t queue_full_disconnects = 0;
        for (const StateEvent& event : events) {
            if (event.client_id != endpoint.client_id) continue;
            if (stopped_events != 0) after_stopped = true;
            if (event.state == OVRA_STATE_STOPPED) {
                ++stopped_events;
                if (event.code != 0) error(who + ": STOPPED with code " + std::to_string(event.code));
            }
            if (event.state == OVRA_STATE_DISCONNECTED && event.code == OVRA_CLIENT_QUEUE_FULL) {
                ++queue_full_disconnects;
            }
        }
        if (stopped_events != 1)
            error(who + ": " + std::to_string(stopped_events) + " STOPPED events in one stop");
        if (after_stopped && stopped_events == 1) error(who + ": state events after STOPPED");

        // Statistics, unless the client is gone.
        uint64_t leftover = 0;
        bool leftover_known = false;
        if (!destroyed) {
            const ovra_client_stats now = get_stats(client, endpoint);
            const ovra_client_stats& before = endpoint.before;
            const uint64_t frames = now.frames_received - before.frames_received;
            const uint64_t queued = now.messages_queued - before.messages_queued;
            const uint64_t delivered = now.messages_delivered - before.messages_delivered;
            const uint64_t dropped_total = now.messages_dropped - before.messages_dropped;
            const uint64_t full_events = now.queue_full_events - before.queue_full_events;
            if (dropped_total < endpoint.depth_before_start) {
                error(who + ": the start did not count the messages left from the run before as dropped");
            }
            const uint64_t dropped = dropped_total - std::min(dropped_total, endpoint.depth_before_start);
            const uint64_t met_full_ring = client.policy == OVRA_QUEUE_FULL_DISCONNECT ? full_events : 0;
            if (frames + met_full_ring != queued + dropped) {
                error(who + ": frames_received " + std::to_string(frames) + " + disconnects at a full ring " +
                      std::to_string(met_full_ring) + " != messages_queued " + std::to_string(queued) +
                      " + messages_dropped " + std::to_string(dropped));
            }
            if (client.policy == OVRA_QUEUE_FULL_DISCONNECT && queue_full_disconnects > full_events) {
                error(who + ": more DISCONNECTED -8 events than full-ring events");
            }
            if (client.policy == OVRA_QUEUE_FULL_BLOCK && dropped != 0) {
                error(who + ": " + std::to_string(dropped) + " messages dropped under block");
            }
            if (delivered != endpoint.checker.messages()) {
                error(who + ": messages_delivered grew by " + std::to_string(delivered) +
                      " but the host got " + std::to_string(endpoint.checker.messages()));
            }
            if (now.queue_depth_messages != queued - std::min(queued, delivered) || delivered > queued) {
                error(who + ": queue depth " + std::to_string(now.queue_depth_messages) + " after " +
                      std::to_string(queued) + " queued and " + std::to_string(delivered) + " delivered");
            }
            if (!client.callback_mode && now.queue_depth_messages != 0) {
                error(who + ": messages left in the ring after the polling reader drained it");
            }
            // A stop a few milliseconds after the start may come before the
            // worker's first cycle (under Wine, opening its wake-up channel
            // alone can take that long); a longer run always makes one.
            const bool may_not_have_begun = milliseconds(run_ms) < support::scaled(kShortRun);
            if ((now.connect_attempts == 0 && !may_not_have_begun) ||
                now.reconnects != (now.connect_attempts == 0 ? 0 : now.connect_attempts - 1)) {
                error(who + ": reconnects " + std::to_string(now.reconnects) + " with connect_attempts " +
                      std::to_string(now.connect_attempts));
            }
            if (now.connected != 0) error(who + ": connected after the stop");
            leftover = now.queue_depth_messages;
            leftover_known = true;
            figures_.frames_received += frames;
            figures_.bytes_received += now.bytes_received - before.bytes_received;
            figures_.dropped_by_policy += dropped;
            figures_.discarded_at_restart += endpoint.depth_before_start;
            figures_.queue_full_events += full_events;
            figures_.connect_attempts += now.connect_attempts - before.connect_attempts;
            figures_.protocol_errors += now.protocol_errors - before.protocol_errors;
            figures_.receive_errors += now.receive_errors - before.receive_errors;
            endpoint.before = now;
            endpoint.depth_before_start = now.queue_depth_messages;
        }

        // What the server sent against what the host got.
        const std::map<uint32_t, ConnectionRecord> records = server_.records(e);
        const auto& tags = endpoint.checker.tags();
        if (tags.empty()) continue;
        const uint32_t first_tag = tags.begin()->first;
        const uint32_t last_tag = tags.rbegin()->first;
        for (const auto& [tag, count] : tags) {
            const auto found = records.find(tag);
            if (found == records.end()) {
                error(who + ": a message of connection " + std::to_string(tag) +
                      ", which the server never had");
                continue;
            }
            // Empty messages cannot always be told apart between two
            // connections (a reset may cut a connection after an empty
            // frame, wherever the server's unsent bytes end); the non-empty
            // ones always can.
            if (count.non_empty > found->second.non_empty_fully_sent) {
                error(who + ": " + std::to_string(count.non_empty) + " non-empty messages of connection " +
                      std::to_string(tag) + ", which carried " +
                      std::to_string(found->second.non_empty_fully_sent) + " whole non-empty frames");
            }
        }
        if (client.policy != OVRA_QUEUE_FULL_BLOCK) continue;
        for (const auto& [tag, record] : records) {
            if (tag < first_tag || tag > last_tag) continue;
            // Read to its end by the client, before the stop: nothing may miss.
            const bool required = fin_ending(record.ending) && record.token_read && record.all_sent &&
                                  record.client_closed && record.client_closed_at < stop_called;
            if (!required) continue;
            const auto got = tags.find(tag);
            const uint64_t non_empty = got == tags.end() ? 0 : got->second.non_empty;
            ++figures_.required_connections;
            figures_.required_frames += record.frames_fully_sent;
            // Its last complete frame is never empty, and the sequence check
            // covers the empty frames between non-empty ones: counting the
            // non-empty messages is enough.
            if (non_empty == record.non_empty_fully_sent) continue;
            // A callback client's dispatcher ends without the ring's rest.
            if (tag == last_tag && (!leftover_known || non_empty + leftover >= record.non_empty_fully_sent)) {
                continue;
            }
            if (non_empty < record.non_empty_fully_sent) {
                figures_.lost_under_block += record.non_empty_fully_sent - non_empty;
            }
            error(who + ": connection " + std::to_string(tag) + " (" + ending_name(record.ending) +
                  ") carried " + std::to_string(record.non_empty_fully_sent) +
                  " whole non-empty frames and was read to its end, but " + std::to_string(non_empty) +
                  " were delivered");
        }
    }
    (void)run;
}

// The checks compare exact counts of descriptors and threads, which only
// /proc/self gives: Windows (and Wine) open and close handles of their own
// at any time.
bool resource_checks() {
#ifdef __linux__
    return support::process_counts_available();
#else
    return false;
#endif
}

void Soak::check_resources(uint64_t run) {
    if (!resource_checks()) return;
    ++figures_.resource_checks;
    // The server's own sockets and threads come and go; the rest must come
    // back to what it was before the first client. A finished thread may take
    // a moment to leave the system's list.
    const Clock::time_point give_up = Clock::now() + support::scaled(milliseconds(5000));
    int descriptors = 0, threads = 0, expected_descriptors = 0, expected_threads = 0;
    for (;;) {
        server_.with_counts_frozen([&](int server_sockets, int server_threads) {
            descriptors = support::handle_count() - server_sockets;
            threads = support::thread_count() - server_threads;
        });
        if (base_descriptors_ < 0) {
            base_descriptors_ = descriptors;
            base_threads_ = threads;
        }
        expected_descriptors = base_descriptors_;
        expected_threads = base_threads_;
        if ((descriptors == expected_descriptors && threads == expected_threads) || Clock::now() > give_up)
            break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    if (descriptors != expected_descriptors) {
        error(std::to_string(descriptors - expected_descriptors) +
              " descriptors more than before the first run");
    }
    if (threads != expected_threads) {
        error(std::to_string(threads - expected_threads) + " threads more than before the first run");
    }
    rss_latest_ = support::resident_bytes();
    rss_peak_ = std::max(rss_peak_, rss_latest_);
    if (run == 50) rss_after_warmup_ = rss_latest_;
}

void Soak::progress(bool final_line) {
    const ServerTotals totals = server_.totals();
    std::printf("%s %.0f s: %" PRIu64 " runs, %" PRIu64 " clients, %" PRIu64 " connections, %" PRIu64
                " messages, worst stop %.1f ms, rss %.1f MiB, %" PRIu64 " errors\n",
                final_line ? "done" : "progress", ms_between(began_, Clock::now()) / 1000, figures_.runs,
                figures_.clients, totals.connections, figures_.messages, figures_.worst_stop_ms,
                static_cast<double>(rss_latest_) / 1048576.0, figures_.errors);
    std::fflush(stdout);
}

int Soak::run() {
    std::string server_error;
    if (!server_.ok(server_error)) {
        std::printf("ERROR: %s\n", server_error.c_str());
        return 1;
    }
    std::printf("ovra_soak: seed %" PRIu64 ", %.0f s%s, stop bound %lld ms, resource checks %s\n",
                options_.seed, options_.seconds, options_.max_runs != 0 ? " (or the run limit)" : "",
                static_cast<long long>(stop_bound_.count()),
                resource_checks() ? (OVRA_SOAK_SANITIZED ? "on (memory growth off: sanitizer build)" : "on")
                                  : "off (no /proc)");
    std::fflush(stdout);
    check_resources(~0ull);  // the baseline, before any client
    const Clock::time_point deadline =
        began_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.seconds));
    while (Clock::now() < deadline && (options_.max_runs == 0 || figures_.runs < options_.max_runs)) {
        one_run();
        if (options_.progress_seconds > 0 &&
            ms_between(last_progress_, Clock::now()) >= options_.progress_seconds * 1000) {
            last_progress_ = Clock::now();
            progress(false);
        }
        if (!server_.ok(server_error)) {
            error(server_error);
            break;
        }
    }
    destroy_client();
    if (!wait_server_idle()) error("the server's connections did not end after the last client");
    check_resources(figures_.runs);
    const uint64_t growth_limit = 16ull << 20;
    if (!OVRA_SOAK_SANITIZED && rss_after_warmup_ != 0 && rss_latest_ > rss_after_warmup_ + growth_limit) {
        error("resident memory grew from " + std::to_string(rss_after_warmup_) + " to " +
              std::to_string(rss_latest_) + " bytes");
    }

    const ServerTotals totals = server_.totals();
    std::printf("\nseed %" PRIu64 ", %.1f s\n", options_.seed, ms_between(began_, Clock::now()) / 1000);
    std::printf(
        "runs %" PRIu64 " (block %" PRIu64 ", drop %" PRIu64 ", disconnect %" PRIu64 "; polling %" PRIu64
        ", callback %" PRIu64 "), clients created %" PRIu64 ", destroyed while running %" PRIu64 "\n",
        figures_.runs, figures_.runs_by_policy[0], figures_.runs_by_policy[1], figures_.runs_by_policy[2],
        figures_.polling_runs, figures_.callback_runs, figures_.clients, figures_.destroyed_running);
    std::printf("server: %" PRIu64 " connections, %" PRIu64 " frames fully sent (%" PRIu64 " empty), %" PRIu64
                " bytes, %" PRIu64 " slow token reads, %" PRIu64 " sends cut by the client\n",
                totals.connections, totals.frames_sent, totals.empty_frames_sent, totals.bytes_sent,
                totals.slow_token_reads, totals.send_failures);
    for (std::size_t k = 0; k < static_cast<std::size_t>(Ending::count); ++k) {
        std::printf("  %-26s %" PRIu64 "\n", ending_name(static_cast<Ending>(k)), totals.by_ending[k]);
    }
    std::printf("client: %" PRIu64 " connect attempts, %" PRIu64 " frames received, %" PRIu64
                " bytes, %" PRIu64 " messages delivered (%" PRIu64 " empty), %" PRIu64
                " protocol errors, %" PRIu64 " receive errors, %" PRIu64 " full-ring events\n",
                figures_.connect_attempts, figures_.frames_received, figures_.bytes_received,
                figures_.messages, figures_.empty_messages, figures_.protocol_errors, figures_.receive_errors,
                figures_.queue_full_events);
    std::printf("lost: dropped by the drop and disconnect policies %" PRIu64
                ", left in a callback ring at a stop "
                "and discarded by the next start %" PRIu64 ", lost under block %" PRIu64 " of %" PRIu64
                " frames on %" PRIu64 " connections read to their end\n",
                figures_.dropped_by_policy, figures_.discarded_at_restart, figures_.lost_under_block,
                figures_.required_frames, figures_.required_connections);
    std::printf("worst stop %.1f ms (bound %lld ms); resource checks %" PRIu64
                "; rss after run 50 %.1f MiB, "
                "at the end %.1f MiB, peak %.1f MiB\n",
                figures_.worst_stop_ms, static_cast<long long>(stop_bound_.count()), figures_.resource_checks,
                static_cast<double>(rss_after_warmup_) / 1048576.0,
                static_cast<double>(rss_latest_) / 1048576.0, static_cast<double>(rss_peak_) / 1048576.0);
    progress(true);
    std::printf("%s\n", figures_.errors == 0 ? "PASS" : "FAIL");
    return figures_.errors == 0 ? 0 : 1;
}

}  // namespace
}  // namespace ovra::soak

int main(int argc, char** argv) {
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
    ovra::soak::Options options;
    if (!ovra::soak::parse_options(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: ovra_soak [--seconds N | --minutes N] [--seed S] [--max-runs N] "
                     "[--progress-seconds N]\n");
        return 2;
    }
    ovra::soak::Soak soak(options);
    return soak.run();
}
