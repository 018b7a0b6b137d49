// The exported functions: argument checks and result codes at the boundary.
// No exception leaves this file.
#include <cstring>
#include <new>

#include "client/client.h"
#include "client/config_validation.h"
#include "endpoint/polling_read.h"
#include "endpoint/statistics_copy.h"
#include "ovra_tcp_client.h"

namespace {

// Folds a null handle and a handle without a client into one null result, so callers need a single
// check before they use the client.
ovra::Client* client_of(ovra_client* handle) {
    return handle == nullptr ? nullptr : handle->client;
}

}  // namespace

extern "C" {

uint32_t ovra_client_get_abi_version(void) {
    return OVRA_CLIENT_ABI_VERSION;
}

const char* ovra_client_result_string(ovra_result code) {
    switch (code) {
        case OVRA_CLIENT_OK:
            return "ok";
        case OVRA_CLIENT_TIMEOUT:
            return "timeout";
        case OVRA_CLIENT_BUFFER_TOO_SMALL:
            return "buffer too small";
        case OVRA_CLIENT_STOPPED:
            return "stopped";
        case OVRA_CLIENT_INVALID_ARGUMENT:
            return "invalid argument";
        case OVRA_CLIENT_INVALID_STATE:
            return "invalid state";
        case OVRA_CLIENT_OUT_OF_MEMORY:
            return "out of memory";
        case OVRA_CLIENT_SYSTEM_ERROR:
            return "system error";
        case OVRA_CLIENT_WRONG_DELIVERY_MODE:
            return "wrong delivery mode";
        case OVRA_CLIENT_REENTRANT_CALL:
            return "reentrant lifecycle call";
        case OVRA_CLIENT_PROTOCOL_ERROR:
            return "protocol error";
        case OVRA_CLIENT_QUEUE_FULL:
            return "queue full";
        default:
            return "unknown result";
    }
}

// Zeroing comes first because it would wipe the size and version. Fields not set below stay zero
// or null, so endpoint_count is 0 and no callback is installed until the caller fills them in.
void ovra_client_config_init(ovra_client_config* config) {
    if (config == nullptr) return;
    std::memset(config, 0, sizeof(*config));
    config->struct_size = sizeof(*config);
    config->abi_version = OVRA_CLIENT_ABI_VERSION;
    config->queue_capacity_messages = 16384;
    config->queue_full_policy = OVRA_QUEUE_FULL_DISCONNECT;
    config->receive_chunk_bytes = 262144;
    config->socket_receive_buffer_bytes = 16777216;
    config->connect_timeout_ms = 3000;
    config->token_send_timeout_ms = 1000;
    config->poll_interval_ms = 50;
    config->reconnect_initial_delay_ms = 100;
    config->reconnect_max_delay_ms = 3000;
    config->stable_connection_ms = 5000;
    config->keepalive_time_ms = 30000;
    config->keepalive_interval_ms = 10000;
    config->keepalive_probe_count = 3;
}

void ovra_client_endpoint_config_init(ovra_client_endpoint_config* endpoint) {
    if (endpoint == nullptr) return;
    std::memset(endpoint, 0, sizeof(*endpoint));
    endpoint->struct_size = sizeof(*endpoint);
}

// Run this before ovra_client_get_stats, which reads struct_size from the caller's structure and
// rejects a value below the full size, such as the 0 left by plain zeroing.
void ovra_client_stats_init(ovra_client_stats* stats) {
    if (stats == nullptr) return;
    std::memset(stats, 0, sizeof(*stats));
    stats->struct_size = sizeof(*stats);
}

// Once out_client is known to be non-null, its target is set to null, so every later failure
// leaves the caller with null. The handle is stored there only after both allocations succeed.
ovra_result ovra_client_create(const ovra_client_config* config, ovra_client** out_client) {
    if (out_client == nullptr) return OVRA_CLIENT_INVALID_ARGUMENT;
    *out_client = nullptr;
    // Must precede the construction below, which dereferences config and builds the endpoints from
    // it.
    if (!ovra::validate_config(config).accepted) return OVRA_CLIENT_INVALID_ARGUMENT;
    ovra_client* handle = nullptr;
    try {
        // The wrapper starts with a null client, so when the Client constructor throws, the
        // handlers have only the wrapper to free. If this first allocation fails, handle is still
        // null and deleting it does nothing.
        handle = new ovra_client{nullptr};
        handle->client = new ovra::Client(*config);
    } catch (const ovra::ClientConstructionError& failure) {
        // Passes on the code the constructor chose, for example OVRA_CLIENT_SYSTEM_ERROR when the
        // socket runtime fails to start.
        delete handle;
        return failure.code();
    } catch (const std::bad_alloc&) {
        delete handle;
        return OVRA_CLIENT_OUT_OF_MEMORY;
    } catch (...) {
        delete handle;
        return OVRA_CLIENT_SYSTEM_ERROR;
    }
    *out_client = handle;
    return OVRA_CLIENT_OK;
}

ovra_result ovra_client_start(ovra_client* handle) {
    ovra::Client* client = client_of(handle);
    if (client == nullptr) return OVRA_CLIENT_INVALID_ARGUMENT;
    try {
        return client->start();
    } catch (const std::bad_alloc&) {
        return OVRA_CLIENT_OUT_OF_MEMORY;
    } catch (...) {
        return OVRA_CLIENT_SYSTEM_ERROR;
    }
}

ovra_result ovra_client_stop(ovra_client* handle) {
    ovra::Client* client = client_of(handle);
    if (client == nullptr) return OVRA_CLIENT_INVALID_ARGUMENT;
    try {
        return client->stop();
    } catch (...) {
        return OVRA_CLIENT_SYSTEM_ERROR;
    }
}

ovra_result ovra_client_destroy(ovra_client* handle) {
    ovra::Client* client = client_of(handle);
    if (client == nullptr) return OVRA_CLIENT_INVALID_ARGUMENT;
    try {
        const ovra_result stopped = client->stop();
        // If stopping fails, nothing has been freed and the caller still owns the handle; it is
        // gone only after OVRA_CLIENT_OK.
        if (stopped != OVRA_CLIENT_OK) return stopped;
    } catch (...) {
        return OVRA_CLIENT_SYSTEM_ERROR;
    }
    // The destructor calls stop once more, so stop must tolerate a repeat right after it
    // succeeded.
    delete client;
    handle->client = nullptr;
    delete handle;
    return OVRA_CLIENT_OK;
}

ovra_result ovra_client_read(ovra_client* handle, uint32_t client_id, uint8_t* buffer, uint32_t buffer_size,
                             uint32_t* out_length, uint32_t timeout_ms) {
    ovra::Client* client = client_of(handle);
    if (client == nullptr) return OVRA_CLIENT_INVALID_ARGUMENT;
    // Tested before the id and out_length, so a client that delivers by callback gets this code
    // even when those arguments are bad too.
    if (client->delivers_by_callback()) return OVRA_CLIENT_WRONG_DELIVERY_MODE;
    ovra::EndpointChannel* endpoint = client->find_endpoint(client_id);
    if (endpoint == nullptr || out_length == nullptr) return OVRA_CLIENT_INVALID_ARGUMENT;
    return ovra::read_message(*endpoint, buffer, buffer_size, *out_length, timeout_ms);
}

ovra_result ovra_client_get_stats(ovra_client* handle, uint32_t client_id, ovra_client_stats* stats) {
    ovra::Client* client = client_of(handle);
    // A structure smaller than this library's is refused because the copy below is handed a full
    // ovra_client_stats; a larger struct_size passes.
    if (client == nullptr || stats == nullptr || stats->struct_size < sizeof(ovra_client_stats)) {
        return OVRA_CLIENT_INVALID_ARGUMENT;
    }
    const ovra::EndpointChannel* endpoint = client->find_endpoint(client_id);
    if (endpoint == nullptr) return OVRA_CLIENT_INVALID_ARGUMENT;
    ovra::copy_statistics(*endpoint, *stats);
    return OVRA_CLIENT_OK;
}

uint32_t ovra_client_copy_last_error(ovra_client* handle, char* buffer, uint32_t buffer_size) {
    ovra::Client* client = client_of(handle);
    // Without a client there is no stored message: the buffer gets an empty string if it has room,
    // and the result is 1, the size of a lone terminator, even if nothing was written.
    if (client == nullptr) {
        if (buffer != nullptr && buffer_size != 0) buffer[0] = '\0';
        return 1;
    }
    return client->last_error().copy(buffer, buffer_size);
}

}  // extern "C"
