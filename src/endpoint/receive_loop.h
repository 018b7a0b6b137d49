// The client's side of the protocol on one established connection: the
// token once, then frames until the connection ends.
#pragma once

#include <cstdint>

#include "net/socket_platform.h"

namespace ovra {

class EndpointChannel;

struct TokenSendResult {
    bool sent;
    int32_t code;  // on failure: 10060 when time ran out, 0 for a zero send or a stop
};

// Sends the whole token within one token_send_timeout_ms.
TokenSendResult send_token(EndpointChannel& endpoint, net::SocketHandle socket);

enum class ReceiveKind { stopped = 0, peer_closed = 1, socket_error = 2, protocol_error = 3, queue_full = 4 };

struct ReceiveOutcome {
    ReceiveKind kind;
    int32_t code;
    bool frame_completed;
};

// Receives and decodes into the endpoint's ring until the connection has to
// end or the client stops. Once the socket runs dry it re-tries the receive
// for a short while before it polls, only while frames have just been
// coming close together (common/gap_spin.h).
ReceiveOutcome receive_frames(EndpointChannel& endpoint, net::SocketHandle socket);

}  // namespace ovra
