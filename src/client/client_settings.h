// The twelve validated settings that a client and each of its endpoints keep.
#pragma once

#include <cstdint>

namespace ovra {

struct ClientSettings {
    uint32_t queue_full_policy = 0;
    uint32_t receive_chunk_bytes = 0;
    uint32_t socket_receive_buffer_bytes = 0;
    uint32_t connect_timeout_ms = 0;
    uint32_t token_send_timeout_ms = 0;
    uint32_t poll_interval_ms = 0;
    uint32_t reconnect_initial_delay_ms = 0;
    uint32_t reconnect_max_delay_ms = 0;
    uint32_t stable_connection_ms = 0;
    uint32_t keepalive_time_ms = 0;
    uint32_t keepalive_interval_ms = 0;
    uint32_t keepalive_probe_count = 0;
};

}  // namespace ovra
