/*
 * A host that takes messages by polling: one endpoint, ovra_client_read in a
 * loop until the wanted number of messages has arrived or ten seconds have
 * passed, then the endpoint's statistics.
 *
 *   polling_host <IPv4 address> <port> <messages>
 *
 * Exit code 0 when every wanted message arrived, 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ovra_tcp_client.h"
#include "ovra_tcp_client_version.h"

/* Reads of 200 ms each: 50 of them make the ten seconds. */
#define READ_TIMEOUT_MS 200u
#define MAX_EMPTY_READS 50

static void print_error(ovra_client* client, const char* what, ovra_result result) {
    char text[512];
    ovra_client_copy_last_error(client, text, sizeof(text));
    fprintf(stderr, "%s failed: %s%s%s\n", what, ovra_client_result_string(result),
            text[0] != '\0' ? ": " : "", text);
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
    printf("ovra_tcp_client %d.%d.%d\n", OVRA_TCP_CLIENT_VERSION_MAJOR, OVRA_TCP_CLIENT_VERSION_MINOR,
           OVRA_TCP_CLIENT_VERSION_PATCH);

    /* The token is a credential; this example sends a dummy one. */
    static const char token[] = "example-token";
    ovra_client_endpoint_config endpoint;
    ovra_client_endpoint_config_init(&endpoint);
    endpoint.client_id = 1;
    endpoint.host = argv[1];
    endpoint.port = (uint16_t)port;
    endpoint.token = (const uint8_t*)token;
    endpoint.token_length = (uint32_t)strlen(token);

    ovra_client_config config;
    ovra_client_config_init(&config);
    config.endpoints = &endpoint;
    config.endpoint_count = 1;
    config.queue_full_policy = OVRA_QUEUE_FULL_BLOCK; /* a slow reader slows the server down */

    ovra_client* client = NULL;
    ovra_result result = ovra_client_create(&config, &client);
    if (result != OVRA_CLIENT_OK) {
        fprintf(stderr, "create failed: %s\n", ovra_client_result_string(result));
        return 1;
    }
    result = ovra_client_start(client);
    if (result != OVRA_CLIENT_OK) {
        print_error(client, "start", result);
        ovra_client_destroy(client);
        return 1;
    }

    unsigned long received = 0;
    int empty_reads = 0;
    uint8_t buffer[OVRA_MAX_PAYLOAD_BYTES];
    while (received < wanted && empty_reads < MAX_EMPTY_READS) {
        uint32_t length = 0;
        result = ovra_client_read(client, 1, buffer, sizeof(buffer), &length, READ_TIMEOUT_MS);
        if (result == OVRA_CLIENT_OK) {
            ++received;
            printf("message %lu: %u bytes\n", received, (unsigned)length);
        } else if (result == OVRA_CLIENT_TIMEOUT) {
            ++empty_reads;
        } else {
            print_error(client, "read", result);
            break;
        }
    }

    result = ovra_client_stop(client);
    if (result != OVRA_CLIENT_OK) print_error(client, "stop", result);

    ovra_client_stats stats;
    ovra_client_stats_init(&stats);
    if (ovra_client_get_stats(client, 1, &stats) == OVRA_CLIENT_OK) {
        printf("frames=%llu delivered=%llu dropped=%llu reconnects=%llu last_error_code=%d\n",
               (unsigned long long)stats.frames_received, (unsigned long long)stats.messages_delivered,
               (unsigned long long)stats.messages_dropped, (unsigned long long)stats.reconnects,
               (int)stats.last_error_code);
    }
    ovra_client_destroy(client);
    printf("received %lu messages\n", received);
    return received == wanted ? 0 : 1;
}
