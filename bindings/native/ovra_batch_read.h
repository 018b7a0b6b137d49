/*
 * ovra_batch_read: the batched polling read of the ovra_batch_relay helper,
 * which the Python and .NET packages bundle beside the library. One call
 * takes up to max_messages messages of one endpoint through ovra_client_read:
 * it waits up to timeout_ms for the first, then takes only what is already
 * queued, so a batch never waits for a message that has not arrived.
 *
 * The read function is passed in by the caller (the packages pass the
 * ovra_client_read of the library they loaded), so the helper links against
 * nothing and always calls the very library the package checked at load.
 */
#pragma once

#include <stdint.h>

#include "ovra_tcp_client.h"

#if defined(_WIN32)
#define OVRA_BATCH_READ_API __declspec(dllexport)
#else
#define OVRA_BATCH_READ_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef ovra_result (*ovra_read_function)(ovra_client* client, uint32_t client_id, uint8_t* buffer,
                                          uint32_t buffer_size, uint32_t* out_length, uint32_t timeout_ms);

/*
 * Messages are copied one after the other into buffer; ends[i] is the offset
 * just past message i. *out_count is the number taken, written after every
 * message. Returns OVRA_CLIENT_OK when at least one message was taken, else
 * the result of the first read (TIMEOUT, STOPPED or a failure). A buffer
 * smaller than OVRA_MAX_PAYLOAD_BYTES, a null pointer or max_messages 0 is
 * OVRA_CLIENT_INVALID_ARGUMENT and takes nothing.
 */
OVRA_BATCH_READ_API ovra_result ovra_read_batch(ovra_read_function read, ovra_client* client,
                                                uint32_t client_id, uint8_t* buffer, uint32_t buffer_size,
                                                uint32_t* ends, uint32_t max_messages, uint32_t* out_count,
                                                uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
