// The thread that keeps one endpoint connected while the client runs.
#pragma once

namespace ovra {

class EndpointChannel;

// Thread body: resolve, connect, send the token, receive, report, back off,
// again, until running is clear. Ends quietly on an escaped exception after
// recording it.
void run_network_worker(EndpointChannel& endpoint) noexcept;

}  // namespace ovra
