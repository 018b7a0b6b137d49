/*
 * Builds the state of one endpoint from the host's configuration. settings_from and copy_endpoint
 * turn the configuration records into the program's own types, and the EndpointChannel constructor
 * takes those over and sets up the ring, the receive buffer and the jitter seed.
 */
#include "endpoint/endpoint.h"

#include <cstring>

#include "common/monotonic_clock.h"

namespace ovra {
namespace {

// 1..2^31-2 from the clock and the id, so that endpoints built in the same
// tick still differ.
uint32_t initial_jitter_seed(uint32_t client_id) {
    const uint64_t mixed = monotonic_now_ns() ^ (static_cast<uint64_t>(client_id) << 32);
    const uint64_t seed = mixed % 2147483647u;
    // The remainder can be 0, which the multiplying generator would never leave, so 1 takes its
    // place.
    return seed == 0 ? 1u : static_cast<uint32_t>(seed);
}

}  // namespace

// Takes the values over as they come, with no range checks and no defaults filled in; a new
// setting has to be added here to reach the endpoints.
ClientSettings settings_from(const ovra_client_config& config) {
    ClientSettings s;
    s.queue_full_policy = config.queue_full_policy;
    s.receive_chunk_bytes = config.receive_chunk_bytes;
    s.socket_receive_buffer_bytes = config.socket_receive_buffer_bytes;
    s.connect_timeout_ms = config.connect_timeout_ms;
    s.token_send_timeout_ms = config.token_send_timeout_ms;
    s.poll_interval_ms = config.poll_interval_ms;
    s.reconnect_initial_delay_ms = config.reconnect_initial_delay_ms;
    s.reconnect_max_delay_ms = config.reconnect_max_delay_ms;
    s.stable_connection_ms = config.stable_connection_ms;
    s.keepalive_time_ms = config.keepalive_time_ms;
    s.keepalive_interval_ms = config.keepalive_interval_ms;
    s.keepalive_probe_count = config.keepalive_probe_count;
    return s;
}

EndpointCopy copy_endpoint(const ovra_client_endpoint_config& record) {
    // The values are matched by position, so their order has to follow EndpointCopy.
    return EndpointCopy{record.client_id, record.host, record.port,
                        SecretBytes(record.token, record.token_length)};
}

// endpoint is taken by value so that host and token can be moved out of it. The ring keeps the
// addresses of the running signal and of this channel's statistics, so the signal has to outlive
// the channel and the channel has to stay where it was built.
EndpointChannel::EndpointChannel(const EndpointServices& client_services, EndpointCopy endpoint,
                                 const ClientSettings& client_settings, uint32_t queue_capacity_messages)
    : services(client_services),
      client_id(endpoint.client_id),
      host(std::move(endpoint.host)),
      port(endpoint.port),
      token(std::move(endpoint.token)),
      settings(client_settings),
      ring(queue_capacity_messages, client_services.running, statistics),
      receive_buffer(client_settings.receive_chunk_bytes),
      jitter_seed(initial_jitter_seed(endpoint.client_id)) {
    // Gives the whole buffer a defined content before the first receive.
    std::memset(receive_buffer.data(), 0, receive_buffer.size());
}

}  // namespace ovra
