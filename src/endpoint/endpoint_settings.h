// The twelve validated settings that each endpoint keeps a copy of.
#pragma once

#include <cstdint>

#include "ovra_tcp_client.h"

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

// The settings of a validated configuration.
ClientSettings settings_from(const ovra_client_config& config);

}  // namespace ovra
