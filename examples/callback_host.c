/*
 * A host that takes messages by callback: one endpoint whose messages reach
 * on_message on the library's dispatcher thread, and state changes and log
 * lines through on_state and on_log. The main thread waits until the wanted
 * number of messages has arrived or ten seconds have passed.
 *
 *   callback_host <IPv4 address> <port> <messages>
 *
 * Exit code 0 when every wanted message arrived, 1 otherwise.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ovra_tcp_client.h"

#if defined(_WIN32)
#include <windows.h>
static void sleep_ms(unsigned ms) {
    Sleep(ms);
}
#else
#include <time.h>
static void sleep_ms(unsigned ms) {
    struct timespec pause = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}
#endif

struct host_state {
    atomic_ulong messages; /* written on the dispatcher thread, read by main */
    atomic_ulong bytes;
};

/* Runs on the endpoint's dispatcher thread; data is valid only during the call. */
static void on_message(void* user_data, uint32_t client_id, const uint8_t* data, uint32_t length) {
    struct host_state* state = (struct host_state*)user_data;
    (void)client_id;
    (void)data;
    atomic_fetch_add(&state->messages, 1);
    atomic_fetch_add(&state->bytes, length);
}

/* on_log and on_state run one at a time on the client's event thread. */
static void on_log(void* user_data, uint32_t client_id, int32_t level, const char* text) {
    (void)user_data;
    printf("log client=%u level=%d %s\n", (unsigned)client_id, (int)level, text);
}

static void on_state(void* user_data, uint32_t client_id, int32_t state, int32_t code) {
    static const char* const names[] = {"?", "connecting", "connected", "disconnected", "stopped"};
    (void)user_data;
    printf("state client=%u %s code=%d\n", (unsigned)client_id, names[state >= 1 && state <= 4 ? state : 0],
           (int)code);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <IPv4 address> <port> <messages>\n", argv[0]);
        return 2;
    }
    const unsigned long port = strtoul(argv[2], NULL, 10);
    const unsigned long wanted = strtoul(argv[3], NULL, 10);
    if (port == 0 || port > 65535) {
        fprintf(stderr, "bad port %s\n", argv[2]);
        return 2;
    }

    struct host_state state;
    atomic_init(&state.messages, 0);
    atomic_init(&state.bytes, 0);

    /* The token is a credential; this example sends a dummy one. */
    static const char token[] = "example-token";
    ovra_client_endpoint_config endpoint;
    ovra_client_endpoint_config_init(&endpoint);
    endpoint.client_id = 7;
    endpoint.host = argv[1];
    endpoint.port = (uint16_t)port;
    endpoint.token = (const uint8_t*)token;
    endpoint.token_length = (uint32_t)strlen(token);

    ovra_client_config config;
    ovra_client_config_init(&config);
    config.endpoints = &endpoint;
    config.endpoint_count = 1;
    config.on_message = on_message;
    config.on_log = on_log;
    config.on_state = on_state;
    config.user_data = &state;

    ovra_client* client = NULL;
    ovra_result result = ovra_client_create(&config, &client);
    if (result != OVRA_CLIENT_OK) {
        fprintf(stderr, "create failed: %s\n", ovra_client_result_string(result));
        return 1;
    }
    result = ovra_client_start(client);
    if (result != OVRA_CLIENT_OK) {
        fprintf(stderr, "start failed: %s\n", ovra_client_result_string(result));
        ovra_client_destroy(client);
        return 1;
    }

    for (int waited_ms = 0; atomic_load(&state.messages) < wanted && waited_ms < 10000; waited_ms += 20) {
        sleep_ms(20);
    }

    /* After the stop no callback runs any more. */
    result = ovra_client_stop(client);
    if (result != OVRA_CLIENT_OK) fprintf(stderr, "stop failed: %s\n", ovra_client_result_string(result));
    ovra_client_destroy(client);

    const unsigned long received = atomic_load(&state.messages);
    printf("received %lu messages, %lu bytes\n", received, atomic_load(&state.bytes));
    return received >= wanted ? 0 : 1;
}
