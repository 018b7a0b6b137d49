// Socket-level steps of one endpoint's network worker: resolve, connect,
// tune, wait for readiness, close.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "socket_platform.h"

namespace ovra {

class EndpointChannel;

using SocketAddressList = std::vector<net::SocketAddress>;

// 0 with at least one address in the list, else the resolver's code (11001
// when no usable IPv4 address came back). Dotted IPv4 needs no resolver.
int32_t resolve_endpoint(EndpointChannel& channel, SocketAddressList& addresses);

struct ConnectResult {
    net::SocketHandle socket;  // kInvalidSocket on failure
    int32_t code;              // failure code; 0 when abandoned by a stop
};

// A connected, non-blocking socket that is the endpoint's current_socket,
// or a failure that leaves no socket open.
ConnectResult connect_address(EndpointChannel& channel, const net::SocketAddress& address);

// Each failing option posts one warning; none stops the attempt.
void apply_socket_options(EndpointChannel& channel, net::SocketHandle socket);

enum class WaitKind { ready = 0, timed_out = 1, stopped = 2, failed = 3 };
enum class WaitDirection { readable, writable };

struct SocketWait {
    WaitKind kind;
    int32_t code;  // for failed only
};

// Waits up to timeout_ms for the socket; polls in slices of at most slice_ms
// so that a stop is seen even where a shutdown does not wake the poll.
SocketWait wait_socket(net::SocketHandle socket, WaitDirection direction, uint32_t timeout_ms,
                       const std::atomic<bool>& running, uint32_t slice_ms);

void close_endpoint_socket(EndpointChannel& channel, net::SocketHandle socket);
void close_current_socket(EndpointChannel& channel);

}  // namespace ovra
