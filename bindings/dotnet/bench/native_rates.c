/*
 * native_rates: the C side of the .NET benchmark (bench.sh), so that both
 * sides take the same sender's stream the same way.
 *
 *   native_rates poll|callback PORT COUNT
 *
 * One endpoint on 127.0.0.1:PORT, block policy, other settings default; in
 * poll mode one reader calling ovra_client_read with a 1000-byte buffer and a
 * 1000 ms limit, in callback mode an on_message that counts. Every payload's
 * first 8 bytes hold its sequence number (ovra_bench_sender), which is
 * checked. Prints the messages per second from the first to the last message,
 * or fails with exit status 1.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ovra_tcp_client.h"

struct stream {
    uint64_t count;
    uint64_t next;
    uint64_t first_ns;
    uint64_t last_ns;
    int broken;
};

static uint64_t monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

static void take(struct stream* stream, const uint8_t* data, uint32_t length) {
    uint64_t sequence = 0;
    if (length >= 8) memcpy(&sequence, data, 8);
    if (sequence != stream->next) stream->broken = 1;
    if (stream->next == 0) stream->first_ns = monotonic_ns();
    if (stream->next + 1 == stream->count) stream->last_ns = monotonic_ns();
    /* Read by the main thread in callback mode. */
    __atomic_store_n(&stream->next, stream->next + 1, __ATOMIC_RELEASE);
}

static void on_message(void* user_data, uint32_t client_id, const uint8_t* data, uint32_t length) {
    struct stream* stream = user_data;
    (void)client_id;
    if (stream->next < stream->count) take(stream, data, length);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: native_rates poll|callback PORT COUNT\n");
        return 2;
    }
    int callback = strcmp(argv[1], "callback") == 0;
    struct stream stream = {strtoull(argv[3], NULL, 10), 0, 0, 0, 0};
    ovra_client_endpoint_config endpoint;
    ovra_client_endpoint_config_init(&endpoint);
    endpoint.client_id = 1;
    endpoint.host = "127.0.0.1";
    endpoint.port = (uint16_t)atoi(argv[2]);
    ovra_client_config config;
    ovra_client_config_init(&config);
    config.endpoints = &endpoint;
    config.endpoint_count = 1;
    config.queue_full_policy = OVRA_QUEUE_FULL_BLOCK;
    if (callback) config.on_message = on_message;
    config.user_data = &stream;
    ovra_client* client = NULL;
    if (ovra_client_create(&config, &client) != OVRA_CLIENT_OK ||
        ovra_client_start(client) != OVRA_CLIENT_OK) {
        fprintf(stderr, "native_rates: the client did not start\n");
        return 1;
    }
    uint64_t deadline = monotonic_ns() + 60ull * 1000000000u;
    if (!callback) {
        uint8_t buffer[1000];
        /* The time limit is looked at only when a read times out or once in
           4096 messages: a clock per message would cost about as much as the
           read. */
        while (stream.next < stream.count) {
            if ((stream.next & 4095u) == 0 && monotonic_ns() >= deadline) break;
            uint32_t length = 0;
            ovra_result result = ovra_client_read(client, 1, buffer, sizeof buffer, &length, 1000);
            if (result == OVRA_CLIENT_OK) {
                take(&stream, buffer, length);
            } else if (result != OVRA_CLIENT_TIMEOUT || monotonic_ns() >= deadline) {
                break;
            }
        }
    } else {
        struct timespec slice = {0, 1000000};
        while (__atomic_load_n(&stream.next, __ATOMIC_ACQUIRE) < stream.count && monotonic_ns() < deadline)
            nanosleep(&slice, NULL);
    }
    ovra_client_destroy(client);
    if (stream.next != stream.count || stream.broken || stream.last_ns <= stream.first_ns) {
        fprintf(stderr, "native_rates: %llu of %llu messages%s\n", (unsigned long long)stream.next,
                (unsigned long long)stream.count, stream.broken ? ", out of order" : "");
        return 1;
    }
    printf("%.0f\n", (double)(stream.count - 1) * 1e9 / (double)(stream.last_ns - stream.first_ns));
    return 0;
}
