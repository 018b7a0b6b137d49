/*
 * The public header compiled as strict C99: the byte layout of the three
 * interface records is checked at compile time, field by field, so that a
 * host compiled against these offsets finds every field where it expects.
 */
#include <stddef.h>

#include "ovra_tcp_client.h"
#include "ovra_tcp_client.h" /* the include guard holds */
#include "ovra_tcp_client_version.h"

#include "header_layout.h"

/* _Static_assert is C11; __extension__ keeps -std=c99 -Wpedantic quiet. */
#define LAYOUT_ASSERT(condition) __extension__ _Static_assert(condition, #condition)
/* The names and the number are filled in before the condition is turned into text, so a failed
   check reads offsetof(ovra_client_stats, connected) == (8) in the compiler's message. */
#define FIELD_AT(record, field, offset) LAYOUT_ASSERT(offsetof(record, field) == (offset))

/* The sizes assume 8-byte pointers. Sixteen 4-byte fields and five pointers make 16 * 4 + 5 * 8 =
   104, so this record has no padding. */
LAYOUT_ASSERT(sizeof(ovra_client_config) == 104);
FIELD_AT(ovra_client_config, struct_size, 0);
FIELD_AT(ovra_client_config, abi_version, 4);
FIELD_AT(ovra_client_config, endpoints, 8);
FIELD_AT(ovra_client_config, endpoint_count, 16);
FIELD_AT(ovra_client_config, queue_capacity_messages, 20);
FIELD_AT(ovra_client_config, queue_full_policy, 24);
FIELD_AT(ovra_client_config, receive_chunk_bytes, 28);
FIELD_AT(ovra_client_config, socket_receive_buffer_bytes, 32);
FIELD_AT(ovra_client_config, connect_timeout_ms, 36);
FIELD_AT(ovra_client_config, token_send_timeout_ms, 40);
FIELD_AT(ovra_client_config, poll_interval_ms, 44);
FIELD_AT(ovra_client_config, reconnect_initial_delay_ms, 48);
FIELD_AT(ovra_client_config, reconnect_max_delay_ms, 52);
FIELD_AT(ovra_client_config, stable_connection_ms, 56);
FIELD_AT(ovra_client_config, keepalive_time_ms, 60);
FIELD_AT(ovra_client_config, keepalive_interval_ms, 64);
FIELD_AT(ovra_client_config, keepalive_probe_count, 68);
FIELD_AT(ovra_client_config, on_message, 72);
FIELD_AT(ovra_client_config, on_log, 80);
FIELD_AT(ovra_client_config, on_state, 88);
FIELD_AT(ovra_client_config, user_data, 96);

/* Here padding is part of the layout: port ends at 18 and token needs a multiple of 8, so it
   starts at 24; token_length ends at 36 and the size is rounded up to 40. */
LAYOUT_ASSERT(sizeof(ovra_client_endpoint_config) == 40);
FIELD_AT(ovra_client_endpoint_config, struct_size, 0);
FIELD_AT(ovra_client_endpoint_config, client_id, 4);
FIELD_AT(ovra_client_endpoint_config, host, 8);
FIELD_AT(ovra_client_endpoint_config, port, 16);
FIELD_AT(ovra_client_endpoint_config, token, 24);
FIELD_AT(ovra_client_endpoint_config, token_length, 32);

/* From bytes_received at 16 to last_receive_unix_ns at 128 the fields stand 8 bytes apart, fifteen
   in all; the two at 136 and 140 fill the record up to 144. */
LAYOUT_ASSERT(sizeof(ovra_client_stats) == 144);
FIELD_AT(ovra_client_stats, struct_size, 0);
FIELD_AT(ovra_client_stats, client_id, 4);
FIELD_AT(ovra_client_stats, connected, 8);
FIELD_AT(ovra_client_stats, actual_socket_receive_buffer_bytes, 12);
FIELD_AT(ovra_client_stats, bytes_received, 16);
FIELD_AT(ovra_client_stats, frames_received, 24);
FIELD_AT(ovra_client_stats, messages_queued, 32);
FIELD_AT(ovra_client_stats, messages_delivered, 40);
FIELD_AT(ovra_client_stats, messages_dropped, 48);
FIELD_AT(ovra_client_stats, queue_full_events, 56);
FIELD_AT(ovra_client_stats, queue_full_wait_ns, 64);
FIELD_AT(ovra_client_stats, connect_attempts, 72);
FIELD_AT(ovra_client_stats, reconnects, 80);
FIELD_AT(ovra_client_stats, receive_errors, 88);
FIELD_AT(ovra_client_stats, protocol_errors, 96);
FIELD_AT(ovra_client_stats, callback_errors, 104);
FIELD_AT(ovra_client_stats, queue_depth_messages, 112);
FIELD_AT(ovra_client_stats, queue_capacity_messages, 120);
FIELD_AT(ovra_client_stats, last_receive_unix_ns, 128);
FIELD_AT(ovra_client_stats, last_error_code, 136);
FIELD_AT(ovra_client_stats, reserved, 140);

/* The widths that the offsets above do not pin down. */
LAYOUT_ASSERT(sizeof(((ovra_client_endpoint_config*)0)->port) == 2);
/* An 8-byte token_length at 32 would also end at 40, so neither its offset nor the record size
   would show the change. */
LAYOUT_ASSERT(sizeof(((ovra_client_endpoint_config*)0)->token_length) == 4);
LAYOUT_ASSERT(sizeof(ovra_result) == 4);
/* The size alone cannot tell a signed type from an unsigned one; in an unsigned type -1 would
   become 4294967295 and fail here. */
LAYOUT_ASSERT((ovra_result)-1 < 0);
LAYOUT_ASSERT(OVRA_TCP_CLIENT_VERSION_MAJOR == OVRA_CLIENT_ABI_VERSION);

/* Mixes values fixed by this compiler (sizes and offsets) with answers fetched from the library at
   run time, so that the calls also prove that these functions link and run from C. */
header_layout_from_c header_layout_seen_by_c(void) {
    header_layout_from_c layout;
    ovra_client_config config;
    /* Only struct_size is read from config, and it holds no defined value until this call. */
    ovra_client_config_init(&config);
    layout.config_size = sizeof(ovra_client_config);
    layout.endpoint_config_size = sizeof(ovra_client_endpoint_config);
    layout.stats_size = sizeof(ovra_client_stats);
    layout.config_user_data_offset = offsetof(ovra_client_config, user_data);
    layout.endpoint_token_length_offset = offsetof(ovra_client_endpoint_config, token_length);
    layout.stats_last_error_code_offset = offsetof(ovra_client_stats, last_error_code);
    layout.abi_version = ovra_client_get_abi_version();
    layout.config_size_by_init = config.struct_size;
    layout.ok_text = ovra_client_result_string(OVRA_CLIENT_OK);
    return layout;
}
