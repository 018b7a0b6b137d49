// Small builders shared by the unit tests: a valid configuration and a client
// whose internals the tests drive directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "ovra_tcp_client.h"

namespace ovra::test {

// A configuration of `count` endpoints (ids 0..count-1) on 127.0.0.1:port,
// otherwise the initialiser's defaults. Owns the endpoint records.
struct ConfigBuilder {
    explicit ConfigBuilder(uint32_t count = 1, uint16_t port = 1) : endpoints(count) {
        ovra_client_config_init(&config);
        for (uint32_t i = 0; i < count; ++i) {
            ovra_client_endpoint_config_init(&endpoints[i]);
            endpoints[i].client_id = i;
            endpoints[i].host = "127.0.0.1";
            endpoints[i].port = port;
        }
        config.endpoints = endpoints.data();
        config.endpoint_count = count;
    }
    ovra_client_config config{};
    std::vector<ovra_client_endpoint_config> endpoints;
};

struct HandleDeleter {
    void operator()(ovra_client* handle) const { ovra_client_destroy(handle); }
};
using ClientHandle = std::unique_ptr<ovra_client, HandleDeleter>;

inline ClientHandle create_client(const ovra_client_config& config) {
    ovra_client* handle = nullptr;
    if (ovra_client_create(&config, &handle) != OVRA_CLIENT_OK) return ClientHandle();
    return ClientHandle(handle);
}

inline Client& internals(const ClientHandle& handle) {
    return *handle->client;
}
inline EndpointChannel& channel(const ClientHandle& handle, std::size_t index = 0) {
    return *handle->client->channels[index];
}

inline std::string last_error(ovra_client* handle) {
    char buffer[512] = {};
    ovra_client_copy_last_error(handle, buffer, sizeof(buffer));
    return buffer;
}

}  // namespace ovra::test
