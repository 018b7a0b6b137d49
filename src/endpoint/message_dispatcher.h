// Callback delivery of one endpoint's messages.
#pragma once

namespace ovra {

class EndpointChannel;

// Thread body: hands each message to on_message in place, in arrival order.
void run_message_dispatcher(EndpointChannel& endpoint) noexcept;

}  // namespace ovra
