// Callback delivery of one endpoint's messages.
#pragma once

namespace ovra {

class Endpoint;

// Thread body: hands each message to on_message in place, in arrival order.
void run_message_dispatcher(Endpoint& endpoint) noexcept;

}  // namespace ovra
