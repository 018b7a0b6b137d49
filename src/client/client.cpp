#include "client/client.h"

#include <utility>

#include "net/socket_platform.h"

namespace ovra {

void Client::EndpointDeleter::operator()(EndpointChannel* endpoint) const noexcept {
    delete endpoint;
}

Client::Client(const ovra_client_config& config)
    : on_message(config.on_message),
      on_log(config.on_log),
      on_state(config.on_state),
      user_data(config.user_data),
      event_queue(config.on_log != nullptr, config.on_state != nullptr) {
    const int32_t startup_result = net::startup();
    if (startup_result != 0) {
        throw ClientConstructionError(OVRA_CLIENT_SYSTEM_ERROR, "socket runtime initialization failed: " +
                                                                    std::to_string(startup_result));
    }
    winsock_started = true;
    try {
        settings_ = settings_from(config);
        const EndpointServices services{running, event_queue, last_error_, on_message, user_data};
        // Reserving up front means emplace_back cannot throw while growing, which would leak a
        // channel just made by new before the container owns it.
        channels.reserve(config.endpoint_count);
        for (uint32_t i = 0; i < config.endpoint_count; ++i) {
            channels.emplace_back(new EndpointChannel(services, copy_endpoint(config.endpoints[i]), settings_,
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
    (void)stop();
    event_queue.clear();
    channels.clear();
    if (winsock_started) net::cleanup();
}

}  // namespace ovra
