/*
 * ovra_relay: the .NET package's message relay (ovra_relay.c), exported by
 * the bindings' helper library, ovra_batch_relay. See ovra_relay.c for how it works.
 */
#pragma once

#include <stdint.h>

#include "ovra_tcp_client.h"

#if defined(_WIN32)
#define OVRA_RELAY_API __declspec(dllexport)
#else
#define OVRA_RELAY_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ovra_relay ovra_relay;

/* A record's length that means: no record here, the next one is at offset 0. */
#define OVRA_RELAY_WRAP 0xFFFFFFFFu

/*
 * What the consumer reads and writes in place. Records start at
 * read_position modulo capacity_bytes: a 4-byte length (or OVRA_RELAY_WRAP),
 * the payload, padding to 8 bytes. The consumer loads write_position with
 * acquire ordering, reads the records before it, then stores read_position
 * (past the records it is done with, a wrap included) and handled (their
 * count) with release ordering; when producer_waiting is set it calls
 * ovra_relay_wake_producer. The managed side mirrors the pointers only,
 * never the layout of the channel.
 */
typedef struct ovra_relay_view {
    uint8_t* records;           /* capacity_bytes of records */
    uint64_t* write_position;   /* bytes written; the producer's */
    uint64_t* read_position;    /* bytes released; the consumer's */
    uint64_t* handled;          /* records released; the consumer's */
    uint64_t* relayed;          /* records written; the producer's */
    int32_t* producer_waiting;  /* 1 while the producer sleeps on a full ring */
    uint32_t capacity_bytes;    /* a power of two */
    uint32_t capacity_messages; /* the most records held at once */
} ovra_relay_view;

/* The on_message to configure, with the relay as user_data. */
OVRA_RELAY_API ovra_client_message_callback ovra_relay_message_callback(void);

/*
 * A relay for endpoint_count (1 to 3) endpoints with these client ids, each
 * with a ring of capacity_bytes (a power of two from 4096 to 2^30) holding
 * at most capacity_messages (at least 1) records. NULL when an argument is
 * out of range or memory is short. It starts open and empty.
 */
OVRA_RELAY_API ovra_relay* ovra_relay_create(uint32_t endpoint_count, const uint32_t* client_ids,
                                             uint32_t capacity_bytes, uint32_t capacity_messages);

/* Frees the relay; neither side may use it any more (the client is destroyed, the readers joined). */
OVRA_RELAY_API void ovra_relay_destroy(ovra_relay* relay);

/* The consumer's view of endpoint index (0 to endpoint_count - 1); 0 when there is none, else 1. */
OVRA_RELAY_API int32_t ovra_relay_get_view(ovra_relay* relay, uint32_t index, ovra_relay_view* view);

/*
 * The consumer, when it has read everything up to seen: waits up to
 * timeout_ms for write_position to move past seen. 1 when it has, else 0
 * (the time ran out, or the relay is closed).
 */
OVRA_RELAY_API int32_t ovra_relay_wait(ovra_relay* relay, uint32_t index, uint64_t seen, uint32_t timeout_ms);

/* The consumer, after it released room while producer_waiting was set: wakes the producer. */
OVRA_RELAY_API void ovra_relay_wake_producer(ovra_relay* relay, uint32_t index);

/*
 * Closed: a producer on a full ring drops the message instead of waiting,
 * and a waiting consumer returns. Either way, every sleeper is woken.
 */
OVRA_RELAY_API void ovra_relay_set_closed(ovra_relay* relay, int32_t closed);

/*
 * Endpoint index's counts: the records written and not yet released
 * (*held) and the messages dropped while closed (*dropped, since the
 * relay was made). Any thread, at any time.
 */
OVRA_RELAY_API int32_t ovra_relay_counts(ovra_relay* relay, uint32_t index, uint64_t* held,
                                         uint64_t* dropped);

/*
 * Throws away what endpoint index holds and returns how many records that
 * was. Only while neither side runs (before a start).
 */
OVRA_RELAY_API uint64_t ovra_relay_discard(ovra_relay* relay, uint32_t index);

#ifdef __cplusplus
}
#endif
