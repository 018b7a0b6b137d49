// A stand-in for ovra_tcp_client with the same name and exports: every
// function appends its name and a line feed to the file named by
// OVRA_RECORDING_LIBRARY_LOG and fails (or does nothing). ovra_demo loaded
// with it shows which library calls a command line leads to.
#include <cstdio>
#include <cstdlib>

#include "ovra_tcp_client.h"

namespace {

void record(const char* function) {
    const char* path = std::getenv("OVRA_RECORDING_LIBRARY_LOG");
    if (path == nullptr) return;
    if (std::FILE* log = std::fopen(path, "ab")) {
        std::fprintf(log, "%s\n", function);
        std::fclose(log);
    }
}

}  // namespace

extern "C" {

uint32_t ovra_client_get_abi_version(void) {
    record("ovra_client_get_abi_version");
    return OVRA_CLIENT_ABI_VERSION;
}

const char* ovra_client_result_string(ovra_result) {
    record("ovra_client_result_string");
    return "recorded";
}

void ovra_client_config_init(ovra_client_config*) {
    record("ovra_client_config_init");
}

void ovra_client_endpoint_config_init(ovra_client_endpoint_config*) {
    record("ovra_client_endpoint_config_init");
}

void ovra_client_stats_init(ovra_client_stats*) {
    record("ovra_client_stats_init");
}

ovra_result ovra_client_create(const ovra_client_config*, ovra_client** out_client) {
    record("ovra_client_create");
    if (out_client != nullptr) *out_client = nullptr;
    return OVRA_CLIENT_INVALID_ARGUMENT;
}

ovra_result ovra_client_start(ovra_client*) {
    record("ovra_client_start");
    return OVRA_CLIENT_INVALID_ARGUMENT;
}

ovra_result ovra_client_stop(ovra_client*) {
    record("ovra_client_stop");
    return OVRA_CLIENT_INVALID_ARGUMENT;
}

ovra_result ovra_client_destroy(ovra_client*) {
    record("ovra_client_destroy");
    return OVRA_CLIENT_INVALID_ARGUMENT;
}

ovra_result ovra_client_read(ovra_client*, uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t) {
    record("ovra_client_read");
    return OVRA_CLIENT_INVALID_ARGUMENT;
}

ovra_result ovra_client_get_stats(ovra_client*, uint32_t, ovra_client_stats*) {
    record("ovra_client_get_stats");
    return OVRA_CLIENT_INVALID_ARGUMENT;
}

uint32_t ovra_client_copy_last_error(ovra_client*, char* buffer, uint32_t buffer_size) {
    record("ovra_client_copy_last_error");
    if (buffer != nullptr && buffer_size != 0) buffer[0] = '\0';
    return 1;
}

}  // extern "C"
