// The consumer side of ovra_client_read, after the argument checks.
#pragma once

#include <cstdint>

#include "ovra_tcp_client.h"

namespace ovra {

class EndpointChannel;

// One message, or: TIMEOUT when none came within the limit (which bounds
// the wait for this endpoint's reader turn too) and one may still come;
// STOPPED only when the ring is empty and no message can arrive until the
// next start (the client is not running and its worker has been joined).
ovra_result read_message(EndpointChannel& endpoint, uint8_t* buffer, uint32_t buffer_size,
                         uint32_t& out_length, uint32_t timeout_ms) noexcept;

}  // namespace ovra
