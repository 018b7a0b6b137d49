// One configured endpoint: its copies of host and token, its ring, receive
// buffer, statistics, locks and threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "aligned_buffer.h"
#include "aligned_memory.h"
#include "client_settings.h"
#include "endpoint_statistics.h"
#include "library_thread.h"
#include "message_ring.h"
#include "secret_bytes.h"
#include "socket_types.h"

namespace ovra {

class Client;

// What create copies out of one endpoint record.
struct EndpointCopy {
    uint32_t client_id = 0;
    std::string host;
    uint16_t port = 0;
    SecretBytes token;
};

class alignas(kCacheLineBytes) EndpointChannel {
public:
    EndpointChannel(Client& owner, EndpointCopy endpoint, const ClientSettings& settings,
                    uint32_t queue_capacity_messages);
    EndpointChannel(const EndpointChannel&) = delete;
    EndpointChannel& operator=(const EndpointChannel&) = delete;

    // Allocated through the aligned allocator so that a failure is seen by
    // the allocation seam and the object starts on a cache line.
    static void* operator new(std::size_t bytes) { return allocate_aligned(bytes); }
    static void operator delete(void* memory) noexcept { free_aligned(memory); }

    Client& owner;
    const uint32_t client_id;
    const std::string host;
    const uint16_t port;
    const SecretBytes token;
    const ClientSettings settings;

    MessageRing ring;
    AlignedBuffer<uint8_t> receive_buffer;  // receive_chunk_bytes, network worker only
    EndpointStatistics statistics;

    // Guards current_socket; the worker registers and closes its sockets
    // under it and the stop shuts the current one down under it.
    std::mutex socket_mutex;
    net::SocketHandle current_socket = net::kInvalidSocket;

    // Guards no data: used only to sleep and wake on not_empty and not_full.
    std::mutex ring_mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;

    // Serialises polling readers of this endpoint; held for a whole read.
    std::mutex reader_mutex;

    LibraryThread worker_thread;
    LibraryThread dispatcher_thread;

    // Jitter generator state, 1..2^31-2; network worker only (and the
    // constructor), kept across restarts.
    uint32_t jitter_seed;
};

}  // namespace ovra
