#include "polling_read.h"

#include <cstring>

#include "endpoint.h"
#include "message_ring.h"
#include "turn_lock.h"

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

// 0 never waits for the turn, kWaitForever waits without a limit, any other
// limit at most that long.
bool take_turn(TurnLock& turn, uint32_t timeout_ms)
    OVRA_TRY_ACQUIRE(true, turn) OVRA_NO_THREAD_SAFETY_ANALYSIS {
    if (timeout_ms != MessageRing::kWaitForever) return turn.try_lock_for(timeout_ms);
    turn.lock();
    return true;
}

}  // namespace

ovra_result read_message(Endpoint& endpoint, uint8_t* buffer, uint32_t buffer_size, uint32_t& out_length,
                         uint32_t timeout_ms) noexcept {
    try {
        // The time limit bounds the wait for the turn as well; the wait for
        // a message then starts afresh once the turn is this reader's.
        if (!take_turn(endpoint.reader_mutex, timeout_ms)) return OVRA_CLIENT_TIMEOUT;
        HeldTurn reader(endpoint.reader_mutex, HeldTurn::Adopt{});
        MessageRing& ring = endpoint.ring;
        MessageSlot* slot = ring.front();
        if (slot == nullptr) {
            if (timeout_ms != 0) ring.wait_for_message(timeout_ms, MessageRing::WaitEnd::end_of_receiving);
            // Looked at before the ring: once receiving has ended, the ring
            // holds all that will come, so an empty ring is final.
            const bool ended = ring.receiving_ended();
            slot = ring.front();
            if (slot == nullptr) return ended ? OVRA_CLIENT_STOPPED : OVRA_CLIENT_TIMEOUT;
        }
        return deliver_front(ring, *slot, buffer, buffer_size, out_length);
    } catch (...) {
        endpoint.services.last_error.set("unexpected exception in ovra_client_read");
        return OVRA_CLIENT_SYSTEM_ERROR;
    }
}

}  // namespace ovra
