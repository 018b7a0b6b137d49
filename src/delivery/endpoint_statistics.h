// Per-endpoint statistics, grouped by the thread that writes them so that no
// group shares a cache line with another group or with the ring indices.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/aligned_memory.h"

namespace ovra {

// Written by the network worker's receive path and the ring's producer side.
// Counters: relaxed read-modify-write additions, except bytes_received,
// frames_received and messages_queued, whose only writer is the network
// worker: a relaxed load and store (messages_dropped is also added to by
// ovra_client_start while no worker runs).
struct alignas(kCacheLineBytes) ReceiveStatistics {
    std::atomic<uint64_t> bytes_received{0};
    std::atomic<uint64_t> frames_received{0};
    std::atomic<uint64_t> messages_queued{0};
    std::atomic<uint64_t> messages_dropped{0};
    std::atomic<uint64_t> queue_full_events{0};
    std::atomic<uint64_t> queue_full_wait_ns{0};
    std::atomic<uint64_t> receive_errors{0};
    std::atomic<uint64_t> protocol_errors{0};
    // Single writer (the network worker): whole-value stores.
    alignas(kCacheLineBytes) std::atomic<uint64_t> last_receive_unix_ns{0};
};

// Written by the consumer of the ring (polling reader or message dispatcher);
// callback_errors also by the event dispatcher. messages_delivered has the
// consumer of the moment as its only writer: a relaxed load and store.
struct alignas(kCacheLineBytes) DeliveryStatistics {
    std::atomic<uint64_t> messages_delivered{0};
    std::atomic<uint64_t> callback_errors{0};
};

// Written by the network worker only.
struct alignas(kCacheLineBytes) ConnectionStatistics {
    std::atomic<uint64_t> connect_attempts{0};
    std::atomic<uint64_t> reconnects{0};
    std::atomic<uint32_t> connected{0};
    std::atomic<uint32_t> actual_socket_receive_buffer_bytes{0};
    std::atomic<int32_t> last_error_code{0};
};

struct EndpointStatistics {
    ReceiveStatistics receive;
    DeliveryStatistics delivery;
    ConnectionStatistics connection;
};

static_assert(offsetof(ReceiveStatistics, last_receive_unix_ns) == kCacheLineBytes,
              "the eight receive counters fill one line; the time stamp begins the next");
static_assert(offsetof(EndpointStatistics, delivery) % kCacheLineBytes == 0 &&
                  offsetof(EndpointStatistics, connection) % kCacheLineBytes == 0,
              "each statistics group begins its own cache line");
static_assert(sizeof(DeliveryStatistics) == kCacheLineBytes &&
                  sizeof(ConnectionStatistics) == kCacheLineBytes,
              "the delivery and connection groups each fill exactly one line");

// Relaxed increment of a statistics counter.
inline void count(std::atomic<uint64_t>& counter, uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
}

// Addition to a counter that only the calling thread writes: a relaxed load
// and store instead of a locked read-modify-write.
inline void add_single_writer(std::atomic<uint64_t>& counter, uint64_t amount = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

}  // namespace ovra
