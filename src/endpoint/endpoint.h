// One configured endpoint: its copies of host and token, its ring, receive
// buffer, statistics, current socket, reader lock and threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/aligned_buffer.h"
#include "common/aligned_memory.h"
#include "common/library_thread.h"
#include "common/mutex.h"
#include "common/secret_bytes.h"
#include "delivery/endpoint_statistics.h"
#include "delivery/message_ring.h"
#include "endpoint/current_socket.h"
#include "endpoint/endpoint_services.h"
#include "endpoint/endpoint_settings.h"
#include "endpoint/reader_turn.h"

namespace ovra {

// What create copies out of one endpoint record.
struct EndpointCopy {
    uint32_t client_id = 0;
    std::string host;
    uint16_t port = 0;
    SecretBytes token;
};

// The copy of one validated endpoint record.
EndpointCopy copy_endpoint(const ovra_client_endpoint_config& record);

class alignas(kCacheLineBytes) EndpointChannel {
public:
    EndpointChannel(const EndpointServices& services, EndpointCopy endpoint, const ClientSettings& settings,
                    uint32_t queue_capacity_messages);
    EndpointChannel(const EndpointChannel&) = delete;
    EndpointChannel& operator=(const EndpointChannel&) = delete;

    // Allocated through the aligned allocator so that a failure is seen by
    // the allocation seam and the object starts on a cache line.
    static void* operator new(std::size_t bytes) { return allocate_aligned(bytes); }
    static void operator delete(void* memory) noexcept { free_aligned(memory); }

    const EndpointServices services;
    const uint32_t client_id;
    const std::string host;
    const uint16_t port;
    const SecretBytes token;
    const ClientSettings settings;

    EndpointStatistics statistics;
    MessageRing ring;
    AlignedBuffer<uint8_t> receive_buffer;  // receive_chunk_bytes, network worker only
    CurrentSocket socket;

    // Serialises polling readers of this endpoint; held for a whole read, and
    // by the start while it resets the ring. Taken after the client's
    // lifecycle lock, before the ring's own. A reader's time limit bounds its
    // wait for it. The last reader keeps a lease on it, with which it takes
    // a message already queued without a locked instruction.
    ReaderTurn reader_mutex;
    // Whether the reader holding reader_mutex has a time limit of its own,
    // and so hands the turn over within that limit. Stored (relaxed) by each
    // reader right after it takes the turn; loaded by a reader whose own
    // limit ran out while it waited for the turn. A hint only: a stale value
    // can cost that reader at most its hand-over allowance.
    std::atomic<bool> reader_turn_timed{false};

    LibraryThread worker_thread;
    LibraryThread dispatcher_thread;

    // Jitter generator state, 1..2^31-2; network worker only (and the
    // constructor), kept across restarts.
    uint32_t jitter_seed;
};

}  // namespace ovra
