// What an endpoint uses of its client: the running flag with the backoff
// wait, the event queue, the last-error text and the message callback. The
// client owns all of them and outlives its endpoints.
#pragma once

#include "common/last_error.h"
#include "common/stop_signal.h"
#include "delivery/event_queue.h"
#include "ovra_tcp_client.h"

namespace ovra {

struct EndpointServices {
    const StopSignal& running;
    EventQueue& events;
    LastError& last_error;
    // Null in polling mode.
    ovra_client_message_callback on_message;
    void* user_data;
};

}  // namespace ovra
