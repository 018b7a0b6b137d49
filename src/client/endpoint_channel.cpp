/*
 * Builds an endpoint's state from its copied record, taking over the host and token texts and
 * sizing the ring and receive buffer from the configuration.
 */
#include "endpoint_channel.h"

#include <cstring>

#include "monotonic_clock.h"

namespace ovra {
namespace {

// 1..2^31-2 from the clock and the id, so that endpoints built in the same
// tick still differ.
uint32_t initial_jitter_seed(uint32_t client_id) {
    const uint64_t mixed = monotonic_now_ns() ^ (static_cast<uint64_t>(client_id) << 32);
    // The remainder is 0..2147483646 and 0 becomes 1: a mix of 4294967294 gives seed 1.
    const uint64_t seed = mixed % 2147483647u;
    return seed == 0 ? 1u : static_cast<uint32_t>(seed);
}

}  // namespace

EndpointChannel::EndpointChannel(Client& owner_client, EndpointCopy endpoint,
                                 const ClientSettings& client_settings, uint32_t queue_capacity_messages)
    : owner(owner_client),
      client_id(endpoint.client_id),
      host(std::move(endpoint.host)),
      port(endpoint.port),
      token(std::move(endpoint.token)),
      settings(client_settings),
      ring(queue_capacity_messages),
      receive_buffer(client_settings.receive_chunk_bytes),
      jitter_seed(initial_jitter_seed(endpoint.client_id)) {
    // The aligned allocation leaves its bytes uninitialised; elements are single bytes, so size()
    // is the byte count.
    std::memset(receive_buffer.data(), 0, receive_buffer.size());
}

}  // namespace ovra
