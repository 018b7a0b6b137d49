/*
 * What the C compiler sees of the public header, reported by header_layout.c
 * to the C++ test, which compares it with what the C++ compiler sees.
 */
#ifndef OVRA_TESTS_HEADER_LAYOUT_H
#define OVRA_TESTS_HEADER_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct header_layout_from_c {
    size_t config_size;
    size_t endpoint_config_size;
    size_t stats_size;
    size_t config_user_data_offset;
    size_t endpoint_token_length_offset;
    size_t stats_last_error_code_offset;
    uint32_t abi_version;         /* ovra_client_get_abi_version() called from C */
    uint32_t config_size_by_init; /* struct_size written by ovra_client_config_init called from C */
    const char* ok_text;          /* ovra_client_result_string(OVRA_CLIENT_OK) called from C */
} header_layout_from_c;

header_layout_from_c header_layout_seen_by_c(void);

#ifdef __cplusplus
}
#endif

#endif /* OVRA_TESTS_HEADER_LAYOUT_H */
