#include "polling_read.h"

#include <cstring>

#include "endpoint.h"
#include "message_ring.h"

namespace ovra {
namespace {

ovra_result deliver_front(MessageRing& ring, const MessageSlot& slot, uint8_t* buffer, uint32_t buffer_size,
                          uint32_t& out_length) {
    out_length = slot.length;
    if (buffer_size < slot.length) return OVRA_CLIENT_BUFFER_TOO_SMALL;
    if (slot.length > 0 && buffer == nullptr) return OVRA_CLIENT_INVALID_ARGUMENT;
    if (slot.length > 0) std::memcpy(buffer, slot.payload, slot.length);
    ring.release();
    return OVRA_CLIENT_OK;
}

}  // namespace

ovra_result read_message(Endpoint& endpoint, uint8_t* buffer, uint32_t buffer_size, uint32_t& out_length,
                         uint32_t timeout_ms) noexcept {
    try {
        ScopedLock reader(endpoint.reader_mutex);
        MessageRing& ring = endpoint.ring;
        MessageSlot* slot = ring.front();
        if (slot == nullptr) {
            if (timeout_ms != 0) ring.wait_for_message(timeout_ms);
            slot = ring.front();
            if (slot == nullptr) {
                return endpoint.services.running.is_set() ? OVRA_CLIENT_TIMEOUT : OVRA_CLIENT_STOPPED;
            }
        }
        return deliver_front(ring, *slot, buffer, buffer_size, out_length);
    } catch (...) {
        endpoint.services.last_error.set("unexpected exception in ovra_client_read");
        return OVRA_CLIENT_SYSTEM_ERROR;
    }
}

}  // namespace ovra
