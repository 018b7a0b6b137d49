// The client's side of the protocol on one established connection: the
// token once, then frames until the connection ends.
#pragma once

#include <cstdint>

#include "frame_decoder.h"
#include "socket_types.h"

namespace ovra {

class EndpointChannel;

struct TokenSendResult {
    bool sent;
    int32_t code;  // on failure: 10060 when time ran out, 0 for a zero send or a stop
};

// Sends the whole token within one token_send_timeout_ms.
TokenSendResult send_token(EndpointChannel& channel, net::SocketHandle socket);

// Receives and decodes until the connection has to end or the client stops.
ReceiveOutcome receive_frames(EndpointChannel& channel, net::SocketHandle socket);

}  // namespace ovra
