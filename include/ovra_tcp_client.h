/*
 * ovra_tcp_client: a TCP client that keeps one to three endpoints connected,
 * sends each endpoint's token once per connection and delivers the
 * length-prefixed frames that the server sends, by polling or by callback.
 *
 * Every record begins with struct_size; initialise records with the
 * ovra_client_*_init functions before filling them in. Every function accepts
 * null pointers (see each result). No exception leaves the library.
 * The host developer's guide is docs/guide.md.
 */
#ifndef OVRA_TCP_CLIENT_H
#define OVRA_TCP_CLIENT_H

#include <stdint.h>

/*
 * Symbol visibility. The library's own build defines OVRA_TCP_CLIENT_BUILDING_SHARED;
 * a host linking the shared library defines OVRA_TCP_CLIENT_USING_SHARED (the
 * CMake package does this for you). A static build defines neither.
 */
#if defined(OVRA_TCP_CLIENT_BUILDING_SHARED) && defined(OVRA_TCP_CLIENT_USING_SHARED)
#error "Define at most one of OVRA_TCP_CLIENT_BUILDING_SHARED and OVRA_TCP_CLIENT_USING_SHARED"
#endif

#if defined(_WIN32)
#if defined(OVRA_TCP_CLIENT_BUILDING_SHARED)
#define OVRA_TCP_CLIENT_API __declspec(dllexport)
#elif defined(OVRA_TCP_CLIENT_USING_SHARED)
#define OVRA_TCP_CLIENT_API __declspec(dllimport)
#else
#define OVRA_TCP_CLIENT_API
#endif
#elif defined(__GNUC__) && defined(OVRA_TCP_CLIENT_BUILDING_SHARED)
#define OVRA_TCP_CLIENT_API __attribute__((visibility("default")))
#else
#define OVRA_TCP_CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The value of abi_version that ovra_client_create accepts. */
#define OVRA_CLIENT_ABI_VERSION 1u

/* The largest payload of one frame, in bytes. */
#define OVRA_MAX_PAYLOAD_BYTES 1000u

/* ovra_client_read waits without a time limit when given this timeout_ms. */
#define OVRA_CLIENT_WAIT_FOREVER 0xFFFFFFFFu

/* Result codes: 0 success, 1..3 outcomes of a polling read, negative failures. */
typedef int32_t ovra_result;

#define OVRA_CLIENT_OK 0
#define OVRA_CLIENT_TIMEOUT 1
#define OVRA_CLIENT_BUFFER_TOO_SMALL 2
#define OVRA_CLIENT_STOPPED 3
#define OVRA_CLIENT_INVALID_ARGUMENT (-1)
#define OVRA_CLIENT_INVALID_STATE (-2)
#define OVRA_CLIENT_OUT_OF_MEMORY (-3)
#define OVRA_CLIENT_SYSTEM_ERROR (-4)
#define OVRA_CLIENT_WRONG_DELIVERY_MODE (-5)
#define OVRA_CLIENT_REENTRANT_CALL (-6)
#define OVRA_CLIENT_PROTOCOL_ERROR (-7) /* only as a DISCONNECTED code */
#define OVRA_CLIENT_QUEUE_FULL (-8)     /* only as a DISCONNECTED code */

/* What the network worker does with a frame that finds the ring full. */
#define OVRA_QUEUE_FULL_BLOCK 0u      /* stop reading until the host makes room */
#define OVRA_QUEUE_FULL_DROP 1u       /* read the frame and discard it */
#define OVRA_QUEUE_FULL_DISCONNECT 2u /* close the connection and reconnect */

/* Log levels passed to on_log. */
#define OVRA_LOG_INFO 1
#define OVRA_LOG_WARNING 2
#define OVRA_LOG_ERROR 3

/* Connection states passed to on_state. */
#define OVRA_STATE_CONNECTING 1
#define OVRA_STATE_CONNECTED 2
/*
 * DISCONNECTED code: Windows Sockets or resolver error (the same values on Linux), 0,
 * OVRA_CLIENT_PROTOCOL_ERROR or OVRA_CLIENT_QUEUE_FULL.
 */
#define OVRA_STATE_DISCONNECTED 3
#define OVRA_STATE_STOPPED 4

/* Opaque client handle. */
typedef struct ovra_client ovra_client;

/*
 * Callbacks run on the library's threads; pointers are valid only during the call.
 * Inside one, ovra_client_stop and ovra_client_destroy answer OVRA_CLIENT_REENTRANT_CALL
 * and ovra_client_start OVRA_CLIENT_INVALID_STATE.
 */
typedef void (*ovra_client_message_callback)(void* user_data, uint32_t client_id, const uint8_t* data,
                                             uint32_t length);
typedef void (*ovra_client_log_callback)(void* user_data, uint32_t client_id, int32_t level,
                                         const char* text);
typedef void (*ovra_client_state_callback)(void* user_data, uint32_t client_id, int32_t state, int32_t code);

/* One endpoint, 40 bytes. */
typedef struct ovra_client_endpoint_config {
    uint32_t struct_size;  /* at least 40 */
    uint32_t client_id;    /* unique within the client */
    const char* host;      /* dotted IPv4 or host name, 1..255 bytes */
    uint16_t port;         /* non-zero */
    const uint8_t* token;  /* sent once after every connect; may be null when token_length is 0 */
    uint32_t token_length; /* at most 1048576 */
} ovra_client_endpoint_config;

/* The client configuration, 104 bytes. Defaults are those of ovra_client_config_init. */
typedef struct ovra_client_config {
    uint32_t struct_size;                         /* 104 */
    uint32_t abi_version;                         /* OVRA_CLIENT_ABI_VERSION */
    const ovra_client_endpoint_config* endpoints; /* endpoint_count records, 40-byte stride */
    uint32_t endpoint_count;                      /* 1..3 */
    uint32_t queue_capacity_messages;             /* 16384; 1..1048576 */
    uint32_t queue_full_policy;                   /* OVRA_QUEUE_FULL_DISCONNECT */
    uint32_t receive_chunk_bytes;                 /* 262144; 4096..4194304 */
    uint32_t socket_receive_buffer_bytes;         /* 16777216 */
    uint32_t connect_timeout_ms;                  /* 3000 */
    uint32_t token_send_timeout_ms;               /* 1000 */
    uint32_t poll_interval_ms;                    /* 50 */
    uint32_t reconnect_initial_delay_ms;          /* 100 */
    uint32_t reconnect_max_delay_ms;              /* 3000 */
    uint32_t stable_connection_ms;                /* 5000 */
    uint32_t keepalive_time_ms;                   /* 30000 */
    uint32_t keepalive_interval_ms;               /* 10000 */
    uint32_t keepalive_probe_count;               /* 3 */
    ovra_client_message_callback on_message;      /* set: callback delivery, no polling */
    ovra_client_log_callback on_log;
    ovra_client_state_callback on_state;
    void* user_data; /* first argument of every callback */
} ovra_client_config;

/* Per-endpoint statistics, 144 bytes. */
typedef struct ovra_client_stats {
    uint32_t struct_size; /* at least 144; never written by ovra_client_get_stats */
    uint32_t client_id;
    uint32_t connected;
    uint32_t actual_socket_receive_buffer_bytes;
    uint64_t bytes_received;
    uint64_t frames_received;
    uint64_t messages_queued;
    uint64_t messages_delivered;
    uint64_t messages_dropped;
    uint64_t queue_full_events;
    uint64_t queue_full_wait_ns;
    uint64_t connect_attempts;
    uint64_t reconnects;
    uint64_t receive_errors;
    uint64_t protocol_errors;
    uint64_t callback_errors;
    uint64_t queue_depth_messages;
    uint64_t queue_capacity_messages;
    uint64_t last_receive_unix_ns;
    int32_t last_error_code;
    uint32_t reserved;
} ovra_client_stats;

/* Always OVRA_CLIENT_ABI_VERSION. */
OVRA_TCP_CLIENT_API uint32_t ovra_client_get_abi_version(void);

/* Static text of a result code ("unknown result" for any other value); never null. */
OVRA_TCP_CLIENT_API const char* ovra_client_result_string(ovra_result code);

/* Zero a record, stamp its size and (for the configuration) write the defaults. */
OVRA_TCP_CLIENT_API void ovra_client_config_init(ovra_client_config* config);
OVRA_TCP_CLIENT_API void ovra_client_endpoint_config_init(ovra_client_endpoint_config* endpoint);
OVRA_TCP_CLIENT_API void ovra_client_stats_init(ovra_client_stats* stats);

/*
 * Validate and copy the configuration. OVRA_CLIENT_OK, OVRA_CLIENT_INVALID_ARGUMENT (bad
 * argument or configuration), OVRA_CLIENT_OUT_OF_MEMORY or OVRA_CLIENT_SYSTEM_ERROR.
 */
OVRA_TCP_CLIENT_API ovra_result ovra_client_create(const ovra_client_config* config,
                                                   ovra_client** out_client);

/*
 * Start the client's threads. OVRA_CLIENT_OK, OVRA_CLIENT_INVALID_ARGUMENT,
 * OVRA_CLIENT_INVALID_STATE (running or stopping), OVRA_CLIENT_OUT_OF_MEMORY or
 * OVRA_CLIENT_SYSTEM_ERROR.
 * After OVRA_CLIENT_OUT_OF_MEMORY or OVRA_CLIENT_SYSTEM_ERROR the client is stopped
 * again and may be started again.
 */
OVRA_TCP_CLIENT_API ovra_result ovra_client_start(ovra_client* client);

/*
 * Stop and join every thread. OVRA_CLIENT_OK, OVRA_CLIENT_INVALID_ARGUMENT or
 * OVRA_CLIENT_REENTRANT_CALL (called from one of the client's threads).
 * A host-name lookup already under way is waited for; every other wait is cut short.
 * With on_state, OVRA_STATE_STOPPED (code 0) always arrives once per endpoint, in
 * configuration order, as the last state events, however many events were dropped.
 * A connection ended by the stop counts as no receive error.
 */
OVRA_TCP_CLIENT_API ovra_result ovra_client_stop(ovra_client* client);

/*
 * Stop if needed and free the client. OVRA_CLIENT_OK, OVRA_CLIENT_INVALID_ARGUMENT or
 * OVRA_CLIENT_REENTRANT_CALL (nothing freed).
 */
OVRA_TCP_CLIENT_API ovra_result ovra_client_destroy(ovra_client* client);

/*
 * Take the next message of one endpoint (polling mode only).
 * timeout_ms 0 does not wait; OVRA_CLIENT_WAIT_FOREVER waits without a limit.
 * Readers of one endpoint take turns; the limit bounds the wait for the turn
 * too (behind a reader with a limit of its own, by up to 50 ms more), then the
 * wait for a message (0 never waits for either).
 * OVRA_CLIENT_OK copied (out_length = length), OVRA_CLIENT_TIMEOUT,
 * OVRA_CLIENT_BUFFER_TOO_SMALL (message kept, out_length = length), OVRA_CLIENT_STOPPED
 * (stopped and empty), OVRA_CLIENT_INVALID_ARGUMENT, OVRA_CLIENT_SYSTEM_ERROR or
 * OVRA_CLIENT_WRONG_DELIVERY_MODE (callback mode).
 * OVRA_CLIENT_STOPPED is final: after it, no message arrives until the next start.
 */
OVRA_TCP_CLIENT_API ovra_result ovra_client_read(ovra_client* client, uint32_t client_id, uint8_t* buffer,
                                                 uint32_t buffer_size, uint32_t* out_length,
                                                 uint32_t timeout_ms);

/* Copy one endpoint's statistics without a lock. OVRA_CLIENT_OK or OVRA_CLIENT_INVALID_ARGUMENT. */
OVRA_TCP_CLIENT_API ovra_result ovra_client_get_stats(ovra_client* client, uint32_t client_id,
                                                      ovra_client_stats* stats);

/*
 * Copy the last-error text with truncation and a terminating NUL.
 * Returns the text's length plus one (the buffer size needed).
 */
OVRA_TCP_CLIENT_API uint32_t ovra_client_copy_last_error(ovra_client* client, char* buffer,
                                                         uint32_t buffer_size);

#ifdef __cplusplus
}
#endif

#endif /* OVRA_TCP_CLIENT_H */
