#include "client.h"

#include <utility>

#include "lifecycle.h"
#include "socket_platform.h"

namespace ovra {
namespace {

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
    return EndpointCopy{record.client_id, record.host, record.port,
                        SecretBytes(record.token, record.token_length)};
}

}  // namespace

void Client::ChannelDeleter::operator()(EndpointChannel* channel) const noexcept {
    delete channel;
}

Client::Client(const ovra_client_config& config)
    : on_message(config.on_message),
      on_log(config.on_log),
      on_state(config.on_state),
      user_data(config.user_data) {
    const int32_t startup_result = net::startup();
    if (startup_result != 0) {
        throw ClientConstructionError(OVRA_CLIENT_SYSTEM_ERROR, "socket runtime initialization failed: " +
                                                                    std::to_string(startup_result));
    }
    winsock_started = true;
    try {
        settings = settings_from(config);
        channels.reserve(config.endpoint_count);
        for (uint32_t i = 0; i < config.endpoint_count; ++i) {
            channels.emplace_back(new EndpointChannel(*this, copy_endpoint(config.endpoints[i]), settings,
                                                      config.queue_capacity_messages));
        }
    } catch (...) {
        // The destructor does not run for a half-built client: release the
        // endpoints built so far, then the socket runtime.
        channels.clear();
        net::cleanup();
        winsock_started = false;
        throw;
    }
}

Client::~Client() {
    (void)stop_client(*this);
    event_queue.clear();
    channels.clear();
    if (winsock_started) net::cleanup();
}

EndpointChannel* Client::find_channel(uint32_t client_id) const noexcept {
    for (const auto& channel : channels) {
        if (channel->client_id == client_id) return channel.get();
    }
    return nullptr;
}

}  // namespace ovra
