// The thread that keeps one endpoint connected while the client runs.
#pragma once

namespace ovra {

class Endpoint;

// Thread body: resolve, connect, send the token, receive, report, back off,
// again, until running is clear. Ends quietly on an escaped exception after
// recording it.
void run_network_worker(Endpoint& endpoint) noexcept;

}  // namespace ovra
