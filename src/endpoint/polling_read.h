// The consumer side of ovra_client_read, after the argument checks.
#pragma once

#include <cstdint>

#include "ovra_tcp_client.h"

namespace ovra {

class Endpoint;

ovra_result read_message(Endpoint& endpoint, uint8_t* buffer, uint32_t buffer_size, uint32_t& out_length,
                         uint32_t timeout_ms) noexcept;

}  // namespace ovra
