/*
 * A host that loads the library and the batched-read helper by path, as the
 * .NET runtime loads those of the .nupkg (runtimes/linux-x64/native), and
 * takes five messages from one server on 127.0.0.1 through the helper:
 *
 *   dlopen_host LIBRARY HELPER PORT
 *
 * Prints "received 5 messages" and exits 0 when all five came.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "ovra_batch_read.h"
#include "ovra_tcp_client.h"

typedef void (*config_init_function)(ovra_client_config*);
typedef void (*endpoint_init_function)(ovra_client_endpoint_config*);
typedef ovra_result (*create_function)(const ovra_client_config*, ovra_client**);
typedef ovra_result (*client_function)(ovra_client*);
typedef ovra_result (*read_batch_function)(ovra_read_function, ovra_client*, uint32_t, uint8_t*, uint32_t,
                                           uint32_t*, uint32_t, uint32_t*, uint32_t);

/* symbol: NAME of LIBRARY, or exit naming what is missing. */
static void* symbol(void* library, const char* name) {
    void* found = dlsym(library, name);
    if (found == NULL) {
        fprintf(stderr, "dlopen_host: no %s: %s\n", name, dlerror());
        exit(1);
    }
    return found;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: dlopen_host LIBRARY HELPER PORT\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    void* helper = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL || helper == NULL) {
        fprintf(stderr, "dlopen_host: %s\n", dlerror());
        return 1;
    }
    /* POSIX guarantees that dlsym's result converts to a function pointer. */
    config_init_function config_init = (config_init_function)symbol(library, "ovra_client_config_init");
    endpoint_init_function endpoint_init =
        (endpoint_init_function)symbol(library, "ovra_client_endpoint_config_init");
    create_function create = (create_function)symbol(library, "ovra_client_create");
    client_function start = (client_function)symbol(library, "ovra_client_start");
    client_function stop = (client_function)symbol(library, "ovra_client_stop");
    client_function destroy = (client_function)symbol(library, "ovra_client_destroy");
    ovra_read_function read = (ovra_read_function)symbol(library, "ovra_client_read");
    read_batch_function read_batch = (read_batch_function)symbol(helper, "ovra_read_batch");

    static const uint8_t token[] = "dummy-token";
    ovra_client_endpoint_config endpoint;
    endpoint_init(&endpoint);
    endpoint.client_id = 1;
    endpoint.host = "127.0.0.1";
    endpoint.port = (uint16_t)atoi(argv[3]);
    endpoint.token = token;
    endpoint.token_length = (uint32_t)(sizeof(token) - 1);
    ovra_client_config config;
    config_init(&config);
    config.endpoints = &endpoint;
    config.endpoint_count = 1;

    ovra_client* client = NULL;
    if (create(&config, &client) != OVRA_CLIENT_OK) return 1;
    uint32_t received = 0;
    if (start(client) == OVRA_CLIENT_OK) {
        static uint8_t buffer[16 * OVRA_MAX_PAYLOAD_BYTES];
        uint32_t ends[16];
        /* Five messages, or 50 batches that each waited 200 ms in vain. */
        for (int reads = 0; received < 5 && reads < 50; ++reads) {
            uint32_t count = 0;
            if (read_batch(read, client, 1, buffer, sizeof(buffer), ends, 16, &count, 200) == OVRA_CLIENT_OK)
                received += count;
        }
        stop(client);
    }
    destroy(client);
    printf("received %u messages\n", (unsigned)received);
    return received == 5 ? 0 : 1;
}
