#include "endpoint/polling_read.h"

#include "common/short_copy.h"
#include "delivery/message_ring.h"
#include "endpoint/endpoint.h"
#include "endpoint/reader_turn.h"

namespace ovra {
namespace {

inline __attribute__((always_inline)) ovra_result deliver_front(MessageRing& ring, const MessageSlot& slot,
                                                                uint8_t* buffer, uint32_t buffer_size,
                                                                uint32_t& out_length) {
    out_length = slot.length;
    if (buffer_size < slot.length) return OVRA_CLIENT_BUFFER_TOO_SMALL;
    if (slot.length > 0 && buffer == nullptr) return OVRA_CLIENT_INVALID_ARGUMENT;
    if (slot.length > 0) copy_message_bytes(buffer, slot.payload, slot.length);
    ring.release_slot();
    return OVRA_CLIENT_OK;
}

// How long past its own limit a reader still waits for the turn when the
// reader holding it has a limit too and is about to hand it over: without
// it, two readers with the same limit, one behind the other, would race the
// first one's hand-over against the second one's deadline.
constexpr uint32_t kHandOverMs = 50;

// 0 never waits for the turn, kWaitForever waits without a limit, any other
// limit at most that long (plus the hand-over allowance behind a reader
// with a limit of its own).
bool take_turn(EndpointChannel& endpoint, uint32_t timeout_ms)
    OVRA_TRY_ACQUIRE(true, endpoint.reader_mutex) OVRA_NO_THREAD_SAFETY_ANALYSIS {
    ReaderTurn& turn = endpoint.reader_mutex;
    if (timeout_ms == MessageRing::kWaitForever) {
        turn.lock();
        return true;
    }
    if (turn.try_lock_for(timeout_ms)) return true;
    if (timeout_ms == 0 || !endpoint.reader_turn_timed.load(std::memory_order_relaxed)) return false;
    return turn.try_lock_for(timeout_ms < kHandOverMs ? timeout_ms : kHandOverMs);
}

// The lessee's read (reader_turn.h): the message at the front, if there is
// one; with a limit of 0 also the answer for an empty ring. Anything else,
// a wait above all, takes the slow way. True when `result` is the answer.
bool read_leased(EndpointChannel& endpoint, uint8_t* buffer, uint32_t buffer_size, uint32_t& out_length,
                 uint32_t timeout_ms, ovra_result& result) {
    ReaderTurn& turn = endpoint.reader_mutex;
    if (!turn.enter_leased()) return false;
    MessageRing& ring = endpoint.ring;
    const bool ended = timeout_ms == 0 && ring.receiving_ended();
    if (const MessageSlot* slot = ring.front_slot()) {
        result = deliver_front(ring, *slot, buffer, buffer_size, out_length);
    } else if (timeout_ms == 0) {
        result = ended ? OVRA_CLIENT_STOPPED : OVRA_CLIENT_TIMEOUT;
    } else {
        turn.leave_leased();
        return false;
    }
    turn.leave_leased();
    return true;
}

// Gives the turn back, leaving this thread the lease.
class OVRA_SCOPED_CAPABILITY KeptTurn {
public:
    // Takes over a turn that the caller already holds.
    explicit KeptTurn(ReaderTurn& turn) OVRA_REQUIRES(turn) : turn_(turn) {}
    ~KeptTurn() OVRA_RELEASE() { turn_.unlock(true); }
    KeptTurn(const KeptTurn&) = delete;
    KeptTurn& operator=(const KeptTurn&) = delete;

private:
    ReaderTurn& turn_;
};

// Everything but a leased read: the turn, then the message or the wait for
// one. Out of line, so that a leased read needs no frame for it.
__attribute__((noinline)) ovra_result read_with_turn(EndpointChannel& endpoint, uint8_t* buffer,
                                                     uint32_t buffer_size, uint32_t& out_length,
                                                     uint32_t timeout_ms) noexcept {
    try {
        // The time limit bounds the wait for the turn as well; the wait for
        // a message then starts afresh once the turn is this reader's.
        if (!take_turn(endpoint, timeout_ms)) return OVRA_CLIENT_TIMEOUT;
        KeptTurn reader(endpoint.reader_mutex);
        endpoint.reader_turn_timed.store(timeout_ms != MessageRing::kWaitForever, std::memory_order_relaxed);
        MessageRing& ring = endpoint.ring;
        MessageSlot* slot = ring.front_slot();
        if (slot == nullptr) {
            if (timeout_ms != 0) ring.wait_for_message(timeout_ms, MessageRing::WaitEnd::end_of_receiving);
            // Looked at before the ring: once receiving has ended, the ring
            // holds all that will come, so an empty ring is final.
            const bool ended = ring.receiving_ended();
            slot = ring.front_slot();
            if (slot == nullptr) return ended ? OVRA_CLIENT_STOPPED : OVRA_CLIENT_TIMEOUT;
        }
        return deliver_front(ring, *slot, buffer, buffer_size, out_length);
    } catch (...) {
        endpoint.services.last_error.set_last_error("unexpected exception in ovra_client_read");
        return OVRA_CLIENT_SYSTEM_ERROR;
    }
}

}  // namespace

ovra_result read_message(EndpointChannel& endpoint, uint8_t* buffer, uint32_t buffer_size,
                         uint32_t& out_length, uint32_t timeout_ms) noexcept {
    ovra_result leased = OVRA_CLIENT_OK;
    if (read_leased(endpoint, buffer, buffer_size, out_length, timeout_ms, leased)) return leased;
    return read_with_turn(endpoint, buffer, buffer_size, out_length, timeout_ms);
}

}  // namespace ovra
