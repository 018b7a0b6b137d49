// The event callback dispatcher: one thread per client that hands the queued
// log and state events to on_log and on_state, with no library lock held.
#include "client/client.h"

namespace ovra {

void Client::deliver_event(const ClientEvent& event) noexcept {
    try {
        if (event.kind == EventKind::log && on_log != nullptr) {
            on_log(user_data, event.client_id, event.level_or_state, event.text.c_str());
        } else if (event.kind == EventKind::state && on_state != nullptr) {
            on_state(user_data, event.client_id, event.level_or_state, event.code);
        }
    } catch (...) {
        if (EndpointChannel* endpoint = find_endpoint(event.client_id)) {
            count(endpoint->statistics.delivery.callback_errors);
        }
    }
}

void Client::run_event_dispatcher() noexcept {
    try {
        ClientEvent event{};
        while (event_queue.wait_pop(event)) deliver_event(event);
    } catch (...) {
        last_error_.set_last_error("event callback dispatcher failed");
    }
}

}  // namespace ovra
