#include "endpoint/message_dispatcher.h"

#include "delivery/message_ring.h"
#include "endpoint/endpoint.h"

namespace ovra {
namespace {

constexpr uint32_t kIdleSliceMs = 50;

void deliver(EndpointChannel& endpoint, const MessageSlot& slot) {
    const EndpointServices& services = endpoint.services;
    try {
        services.on_message(services.user_data, endpoint.client_id, slot.payload, slot.length);
    } catch (...) {
        count(endpoint.statistics.delivery.callback_errors);
        services.last_error.set_last_error("message callback threw an exception");
    }
}

}  // namespace

void run_message_dispatcher(EndpointChannel& endpoint) noexcept {
    try {
        MessageRing& ring = endpoint.ring;
        while (endpoint.services.running.is_set()) {
            if (const MessageSlot* slot = ring.front_slot()) {
                ring.prefetch_ahead();
                deliver(endpoint, *slot);
                ring.release_slot();
                continue;
            }
            ring.wait_for_message(kIdleSliceMs);
        }
    } catch (...) {
        count(endpoint.statistics.delivery.callback_errors);
        endpoint.services.last_error.set_last_error("message callback dispatcher failed");
    }
}

}  // namespace ovra
