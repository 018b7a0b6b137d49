// The reference receivers of the benchmark, written without the library:
// raw-decode (receive and decode, nothing else), raw-ring (the same loop
// handing every payload through a minimal single-producer single-consumer
// ring of 1024-byte slots to a consumer thread) and the two receive loops
// that are the latency floors.
#pragma once

#include <cstdint>
#include <vector>

namespace ovra::bench {

struct RunResult {
    bool ok = false;
    uint64_t messages = 0;
    uint64_t first_ns = 0;         // first message taken by the consumer
    uint64_t last_ns = 0;          // last message taken by the consumer
    uint64_t allocations = 0;      // heap allocations between the two
    uint64_t full_ring_waits = 0;  // the library's queue_full_events (its targets only)
};

// latencies, when not null, receives now - send time of every message (its
// size is the expected count).
RunResult run_raw_decode(uint16_t port, uint32_t payload_bytes, uint64_t count, uint64_t deadline_ns);
RunResult run_raw_ring(uint16_t port, uint32_t payload_bytes, uint64_t count, uint64_t deadline_ns,
                       std::vector<uint64_t>* latencies);
// The floors of the latency pass: the host's own receive loop on the
// socket, decoding in place, blocking in recv (raw-recv-block) or re-trying a
// non-blocking recv without pause (raw-recv-spin).
RunResult run_raw_recv(uint16_t port, uint32_t payload_bytes, uint64_t count, uint64_t deadline_ns, bool spin,
                       std::vector<uint64_t>* latencies);

// Connects a blocking TCP socket to 127.0.0.1:port with the library's receive
// buffer size and a one-second receive time limit; -1 on failure.
int connect_loopback(uint16_t port);

}  // namespace ovra::bench

extern "C" uint64_t ovra_bench_allocation_count(void);
