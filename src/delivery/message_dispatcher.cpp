/*
 * Runs one endpoint's callback loop on the consumer side of its ring: take the front slot, pass it
 * to the host's callback, release it, or sleep briefly when there is none.
 */
#include "message_dispatcher.h"

#include "client.h"
#include "endpoint_channel.h"
#include "last_error.h"
#include "message_ring.h"

namespace ovra {
namespace {

constexpr uint32_t kIdleSliceMs = 50;

void deliver(EndpointChannel& channel, const MessageSlot& slot) {
    Client& client = channel.owner;
    try {
        // The callback gets a pointer into the slot itself, valid only until it returns, because
        // the slot is released right after.
        client.on_message(client.user_data, channel.client_id, slot.payload, slot.length);
    } catch (...) {
        // The exception ends here, so the caller still releases the slot and the message is not
        // delivered twice.
        count(channel.statistics.delivery.callback_errors);
        set_last_error(client, "message callback threw an exception");
    }
}

}  // namespace

void run_message_dispatcher(EndpointChannel& channel) noexcept {
    try {
        // Tested before each message, so once running is clear the loop ends even with messages
        // still in the ring.
        while (channel.owner.running.load()) {
            if (const MessageSlot* slot = front_slot(channel)) {
                deliver(channel, *slot);
                release_slot(channel);
                continue;
            }
            wait_for_message(channel, kIdleSliceMs);
        }
    } catch (...) {
        count(channel.statistics.delivery.callback_errors);
        set_last_error(channel.owner, "message callback dispatcher failed");
    }
}

}  // namespace ovra
