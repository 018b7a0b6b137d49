/*
 * Drives the client library over loopback and turns what arrives into a RunResult, or into a CPU
 * share for an idle endpoint. Messages reach take() on one of two paths: a reader thread per
 * endpoint that polls ovra_client_read, or on_message as the client's callback. Both paths update
 * the endpoint's StreamState inside a Shared on the stack of the running function, so the client
 * is stopped and destroyed before that function returns. run_library merges the states only after
 * the stop, once its readers are joined or its wait for the callbacks has ended.
 */
#include "library_targets.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench_payload.h"
#include "ovra_tcp_client.h"
#include "process_cpu.h"

namespace ovra::bench {
namespace {

// One line or more each: the readers (or dispatchers) of different streams
// update their own state on every message, and states that shared a cache
// line would slow them all down, which the raw rings (one state on each
// consumer's stack) do not pay.
struct alignas(64) StreamState {
    StreamCheck check;
    // The first_ values are set by a stream's first message, the last_ values only by the message
    // that completes the count, so an unfinished stream keeps last_ values of 0.
    uint64_t first_ns = 0;
    uint64_t last_ns = 0;
    uint64_t first_allocations = 0;
    uint64_t last_allocations = 0;
    std::vector<uint64_t>* latencies = nullptr;
};

struct Shared {
    std::vector<StreamState> streams;
    uint64_t count = 0;
    std::atomic<unsigned> streams_done{0};
    std::mutex mutex;
    std::condition_variable all_done;
};

void take(Shared& shared, StreamState& stream, const uint8_t* data, uint32_t length) {
    // next_sequence is still this message's index here, because check.add() below advances it. The
    // slot follows arrival order, and the size test keeps writes inside the vector.
    if (stream.latencies != nullptr && stream.check.next_sequence < stream.latencies->size()) {
        (*stream.latencies)[stream.check.next_sequence] = monotonic_ns() - payload_time(data);
    }
    if (stream.check.next_sequence == 0) {
        stream.first_ns = monotonic_ns();
        stream.first_allocations = ovra_bench_allocation_count();
    }
    stream.check.add(data, length);
    // add() advances next_sequence by one even for a bad message, so with a count above 0 this
    // holds for one call per stream.
    if (stream.check.next_sequence == shared.count) {
        stream.last_ns = monotonic_ns();
        stream.last_allocations = ovra_bench_allocation_count();
        // run_library tests streams_done under this mutex before it waits; taking it here keeps
        // the notification from falling between that test and the wait.
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.streams_done.fetch_add(1);
        shared.all_done.notify_all();
    }
}

void on_message(void* user_data, uint32_t client_id, const uint8_t* data, uint32_t length) {
    Shared& shared = *static_cast<Shared*>(user_data);
    // create_client numbers the endpoints from 1, so client_id 1 belongs to streams[0].
    StreamState& stream = shared.streams[client_id - 1];
    // Surplus messages are ignored, which keeps next_sequence at count.
    if (stream.check.next_sequence < shared.count) take(shared, stream, data, length);
}

ovra_client* create_client(const std::vector<uint16_t>& ports, bool callback, Shared* shared) {
    std::vector<ovra_client_endpoint_config> endpoints(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ovra_client_endpoint_config_init(&endpoints[i]);
        endpoints[i].client_id = static_cast<uint32_t>(i + 1);
        endpoints[i].host = "127.0.0.1";
        endpoints[i].port = ports[i];
    }
    ovra_client_config config;
    ovra_client_config_init(&config);
    config.endpoints = endpoints.data();
    config.endpoint_count = static_cast<uint32_t>(endpoints.size());
    config.queue_full_policy = OVRA_QUEUE_FULL_BLOCK;  // nothing lost: every run checks the count
    if (callback) config.on_message = on_message;
    config.user_data = shared;
    ovra_client* client = nullptr;
    if (ovra_client_create(&config, &client) != OVRA_CLIENT_OK) return nullptr;
    return client;
}

}  // namespace

RunResult run_library(const std::vector<uint16_t>& ports, bool callback, uint32_t payload_bytes,
                      uint64_t count, uint64_t deadline_ns, std::vector<uint64_t>* latencies,
                      uint32_t read_timeout_ms) {
    Shared shared;
    shared.count = count;
    // Sized once, before the client starts: readers and callbacks hold references into this
    // vector, and a later resize could invalidate them.
    shared.streams.resize(ports.size());
    for (StreamState& stream : shared.streams) stream.check.expected_length = payload_bytes;
    // Only the first endpoint records latencies; ports must not be empty, or this element would
    // not exist.
    shared.streams[0].latencies = latencies;
    ovra_client* client = create_client(ports, callback, &shared);
    if (client == nullptr) return RunResult{};
    if (ovra_client_start(client) != OVRA_CLIENT_OK) {
        ovra_client_destroy(client);
        return RunResult{};
    }
    std::vector<std::thread> readers;
    if (!callback) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
            readers.emplace_back([&, i] {
                StreamState& stream = shared.streams[i];
                uint8_t buffer[1000];
                while (stream.check.next_sequence < count) {
                    uint32_t length = 0;
                    const ovra_result result = ovra_client_read(client, static_cast<uint32_t>(i + 1), buffer,
                                                                sizeof buffer, &length, read_timeout_ms);
                    if (result == OVRA_CLIENT_OK) {
                        take(shared, stream, buffer, length);
                    } else if (result != OVRA_CLIENT_TIMEOUT || monotonic_ns() > deadline_ns) {
                        // An error ends the reader at once, a timeout only past the deadline.
                        // Successful reads therefore do not pay for a clock reading here.
                        break;
                    }
                }
            });
        }
        for (std::thread& reader : readers) reader.join();
    } else {
        // Wakes when a stream finishes and otherwise about every 100 ms, so the deadline is
        // noticed even if no stream ever completes.
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (shared.streams_done.load() < ports.size() && monotonic_ns() < deadline_ns) {
            shared.all_done.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    ovra_client_stop(client);
    RunResult result;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ovra_client_stats stats;
        ovra_client_stats_init(&stats);
        if (ovra_client_get_stats(client, static_cast<uint32_t>(i + 1), &stats) == OVRA_CLIENT_OK) {
            result.full_ring_waits += stats.queue_full_events;
        }
    }
    ovra_client_destroy(client);
    result.ok = true;
    result.first_ns = UINT64_MAX;
    uint64_t first_allocations = UINT64_MAX;
    uint64_t last_allocations = 0;
    // Loops over count sequence numbers, so it is computed once for all streams and after the
    // measured interval.
    const uint64_t checksum = expected_checksum(count);
    for (const StreamState& stream : shared.streams) {
        result.messages += stream.check.next_sequence;
        result.ok = result.ok && stream.check.intact && stream.check.next_sequence == count &&
                    stream.check.checksum == checksum;
        // The interval spans all streams: one that ran from 100 to 900 and one from 120 to 950
        // give 100 to 950.
        if (stream.first_ns < result.first_ns) result.first_ns = stream.first_ns;
        if (stream.last_ns > result.last_ns) result.last_ns = stream.last_ns;
        if (stream.first_allocations < first_allocations) first_allocations = stream.first_allocations;
        if (stream.last_allocations > last_allocations) last_allocations = stream.last_allocations;
    }
    // An unfinished stream can leave the last count at 0, where the unsigned difference would
    // wrap, so a failed run reports 0.
    result.allocations = result.ok ? last_allocations - first_allocations : 0;
    return result;
}

double idle_cpu_fraction(uint16_t port, bool callback, unsigned seconds) {
    Shared shared;
    shared.count = 1;
    shared.streams.resize(1);
    ovra_client* client = create_client({port}, callback, &shared);
    if (client == nullptr) return -1.0;
    if (ovra_client_start(client) != OVRA_CLIENT_OK) {
        ovra_client_destroy(client);
        return -1.0;
    }
    ovra_client_stats stats;
    ovra_client_stats_init(&stats);
    const uint64_t connect_deadline = monotonic_ns() + 5000000000ull;
    // Keeps connection set-up out of the measured interval; the loop also ends when the stats call
    // fails or five seconds have passed.
    while (ovra_client_get_stats(client, 1, &stats) == OVRA_CLIENT_OK && stats.connected == 0 &&
           monotonic_ns() < connect_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::atomic<bool> reading{true};
    std::thread reader;
    if (!callback) {
        reader = std::thread([&] {
            uint8_t buffer[1000];
            while (reading.load()) {
                uint32_t length = 0;
                const ovra_result result =
                    ovra_client_read(client, 1, buffer, sizeof buffer, &length, kReadTimeoutMs);
                if (result != OVRA_CLIENT_OK && result != OVRA_CLIENT_TIMEOUT) break;
            }
        });
    }
    const uint64_t cpu_start = process_cpu_ns();
    const uint64_t wall_start = monotonic_ns();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const uint64_t cpu_used = process_cpu_ns() - cpu_start;
    const uint64_t wall_used = monotonic_ns() - wall_start;
    // Asked again after the measurement, since the wait above can end without a connection and an
    // established one can drop; both give -1.
    const bool connected = ovra_client_get_stats(client, 1, &stats) == OVRA_CLIENT_OK && stats.connected == 1;
    reading.store(false);
    ovra_client_stop(client);
    // The reader still uses client, so it has to be joined before the destroy. In callback mode no
    // thread was started and joinable() is false.
    if (reader.joinable()) reader.join();
    ovra_client_destroy(client);
    if (!connected) return -1.0;
    // For example, 10 ms of CPU time over 5 s of wall time gives 0.002.
    return static_cast<double>(cpu_used) / static_cast<double>(wall_used);
}

}  // namespace ovra::bench
