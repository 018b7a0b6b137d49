/*
 * The batched read (ovra_batch_read.h): one call takes up to max_messages
 * messages of one endpoint through the ovra_client_read it is given. It
 * keeps no state and takes no lock; the caller serialises the calls that
 * share a buffer.
 */
#include "ovra_batch_read.h"

#include "claim_line.h"

/* How far ahead of the copies the batch claims cache lines. */
#define OVRA_BATCH_READ_PREFETCH_BYTES 1024u

ovra_result ovra_read_batch(ovra_read_function read, ovra_client* client, uint32_t client_id, uint8_t* buffer,
                            uint32_t buffer_size, uint32_t* ends, uint32_t max_messages, uint32_t* out_count,
                            uint32_t timeout_ms) {
    if (out_count == 0) return OVRA_CLIENT_INVALID_ARGUMENT;
    *out_count = 0;
    if (read == 0 || buffer == 0 || ends == 0 || max_messages == 0 || buffer_size < OVRA_MAX_PAYLOAD_BYTES) {
        return OVRA_CLIENT_INVALID_ARGUMENT;
    }
    uint32_t used = 0;
    uint32_t claimed = 0;
    uint32_t count = 0;
    ovra_result first = OVRA_CLIENT_OK;
    while (count < max_messages && buffer_size - used >= OVRA_MAX_PAYLOAD_BYTES) {
        uint32_t length = 0;
        /* Claims the lines ahead of the copies: the batch's lines were last
           read on the consumer's core, and a copy that has to fetch them
           back one at a time stalls. */
        for (; claimed < buffer_size && claimed < used + OVRA_BATCH_READ_PREFETCH_BYTES; claimed += 64u)
            OVRA_CLAIM_LINE(buffer + claimed);
        const ovra_result result =
            read(client, client_id, buffer + used, buffer_size - used, &length, count == 0 ? timeout_ms : 0u);
        if (result != OVRA_CLIENT_OK) {
            if (count == 0) first = result;
            break;
        }
        used += length;
        ends[count] = used;
        ++count;
        *out_count = count;
    }
    return count > 0 ? OVRA_CLIENT_OK : first;
}
