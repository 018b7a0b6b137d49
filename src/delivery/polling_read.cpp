/*
 * Lets a host thread fetch one message by polling. Under the endpoint's reader lock it takes the
 * front slot, waiting up to the timeout if there is none, then copies the payload out and releases
 * the slot.
 */
#include "polling_read.h"

#include <cstring>
#include <mutex>

#include "client.h"
#include "endpoint_channel.h"
#include "last_error.h"
#include "message_ring.h"

namespace ovra {
namespace {

ovra_result deliver_front(EndpointChannel& channel, const MessageSlot& slot, uint8_t* buffer,
                          uint32_t buffer_size, uint32_t& out_length) {
    // Set before the checks, so a caller whose buffer is too small learns the size it needs. The
    // slot is not released on either error, and the next read gets the same message.
    out_length = slot.length;
    if (buffer_size < slot.length) return OVRA_CLIENT_BUFFER_TOO_SMALL;
    if (slot.length > 0 && buffer == nullptr) return OVRA_CLIENT_INVALID_ARGUMENT;
    if (slot.length > 0) std::memcpy(buffer, slot.payload, slot.length);
    release_slot(channel);
    return OVRA_CLIENT_OK;
}

}  // namespace

ovra_result read_message(EndpointChannel& channel, uint8_t* buffer, uint32_t buffer_size,
                         uint32_t& out_length, uint32_t timeout_ms) noexcept {
    try {
        // Held through the wait and the copy, because the ring allows one consumer at a time.
        std::lock_guard<std::mutex> reader(channel.reader_mutex);
        MessageSlot* slot = front_slot(channel);
        if (slot == nullptr) {
            if (timeout_ms != 0) wait_for_message(channel, timeout_ms);
            slot = front_slot(channel);
            if (slot == nullptr) {
                // Reached only with an empty ring, so messages still queued at a stop are handed
                // out before STOPPED is returned.
                return channel.owner.running.load() ? OVRA_CLIENT_TIMEOUT : OVRA_CLIENT_STOPPED;
            }
        }
        return deliver_front(channel, *slot, buffer, buffer_size, out_length);
    } catch (...) {
        set_last_error(channel.owner, "unexpected exception in ovra_client_read");
        return OVRA_CLIENT_SYSTEM_ERROR;
    }
}

}  // namespace ovra
