// The thread that keeps one endpoint connected while the client runs.
#pragma once

namespace ovra {

class EndpointChannel;

// Thread body: resolve, connect, send the token, receive, report, back off,
// again, until running is clear; then ends the receiving of the endpoint's
// ring. Ends quietly on an escaped exception after recording it (the stop
// then ends the receiving after the join).
void run_network_worker(EndpointChannel& endpoint) noexcept;

}  // namespace ovra
