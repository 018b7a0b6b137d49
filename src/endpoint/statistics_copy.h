// Copying an endpoint's statistics out to the host's record.
#pragma once

#include "ovra_tcp_client.h"

namespace ovra {

class EndpointChannel;

// Writes every field but struct_size, each loaded once; no lock.
void copy_statistics(const EndpointChannel& endpoint, ovra_client_stats& out) noexcept;

}  // namespace ovra
