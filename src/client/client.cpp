#include "client.h"

#include <utility>

#include "socket_platform.h"

namespace ovra {

void Client::EndpointDeleter::operator()(Endpoint* endpoint) const noexcept {
    delete endpoint;
}

Client::Client(const ovra_client_config& config)
    : on_message_(config.on_message),
      on_log_(config.on_log),
      on_state_(config.on_state),
      user_data_(config.user_data),
      events_(config.on_log != nullptr, config.on_state != nullptr) {
    const int32_t startup_result = net::startup();
    if (startup_result != 0) {
        throw ClientConstructionError(OVRA_CLIENT_SYSTEM_ERROR, "socket runtime initialization failed: " +
                                                                    std::to_string(startup_result));
    }
    socket_runtime_started_ = true;
    try {
        settings_ = settings_from(config);
        const EndpointServices services{running_, events_, last_error_, on_message_, user_data_};
        endpoints_.reserve(config.endpoint_count);
        for (uint32_t i = 0; i < config.endpoint_count; ++i) {
            endpoints_.emplace_back(new Endpoint(services, copy_endpoint(config.endpoints[i]), settings_,
                                                 config.queue_capacity_messages));
        }
    } catch (...) {
        // The destructor does not run for a half-built client: release the
        // endpoints built so far, then the socket runtime.
        endpoints_.clear();
        net::cleanup();
        socket_runtime_started_ = false;
        throw;
    }
}

Client::~Client() {
    (void)stop();
    events_.clear();
    endpoints_.clear();
    if (socket_runtime_started_) net::cleanup();
}

Endpoint* Client::find_endpoint(uint32_t client_id) const noexcept {
    for (const auto& endpoint : endpoints_) {
        if (endpoint->client_id == client_id) return endpoint.get();
    }
    return nullptr;
}

}  // namespace ovra
