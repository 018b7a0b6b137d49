// Socket-level steps of one endpoint's network worker: resolve, connect,
// tune, wait for readiness, close.
#pragma once

#include <cstdint>
#include <vector>

#include "common/stop_signal.h"
#include "net/socket_platform.h"

namespace ovra {

class CurrentSocket;
class EndpointChannel;

using SocketAddressList = std::vector<net::SocketAddress>;

// 0 with at least one address in the list, else the resolver's code (11001
// when no usable IPv4 address came back). Dotted IPv4 needs no resolver.
int32_t resolve_endpoint(const EndpointChannel& endpoint, SocketAddressList& addresses);

// An open socket that is its endpoint's current socket until it is closed,
// at the latest when this object goes.
class EndpointSocket {
public:
    EndpointSocket() = default;
    // Adopts socket as owner's current socket.
    EndpointSocket(CurrentSocket& owner, net::SocketHandle socket);
    ~EndpointSocket();
    EndpointSocket(EndpointSocket&& other) noexcept;
    EndpointSocket& operator=(EndpointSocket&& other) noexcept;
    EndpointSocket(const EndpointSocket&) = delete;
    EndpointSocket& operator=(const EndpointSocket&) = delete;

    net::SocketHandle get() const noexcept { return socket_; }
    bool is_open() const noexcept { return socket_ != net::kInvalidSocket; }
    // Closes the socket and forgets it as the current one.
    void close();

private:
    CurrentSocket* owner_ = nullptr;
    net::SocketHandle socket_ = net::kInvalidSocket;
};

struct ConnectResult {
    EndpointSocket socket;  // not open on failure
    int32_t code;           // failure code; 0 when abandoned by a stop
};

// A connected, non-blocking socket that is the endpoint's current socket,
// or a failure that leaves no socket open.
ConnectResult connect_address(EndpointChannel& endpoint, const net::SocketAddress& address);

// Each failing option posts one warning; none stops the attempt.
void apply_socket_options(EndpointChannel& endpoint, net::SocketHandle socket);

enum class WaitKind { ready = 0, timed_out = 1, stopped = 2, failed = 3 };
enum class WaitDirection { readable, writable };

struct SocketWait {
    WaitKind kind;
    int32_t code;  // for failed only
};

// What ends a readiness wait besides its socket: the client's running flag
// and the endpoint's wake end, which the stop raises after clearing the flag.
// Without a wake end (it could not be opened, or it broke) the polls are cut
// into slices of at most kStopCheckSliceMs, so that the flag is seen soon
// all the same.
struct StopWatch {
    const StopSignal& running;
    net::SocketHandle wake;  // a WakeSignal's wait end, or kInvalidSocket
    // The endpoint whose channel `wake` is: a wait that finds the channel
    // broken (an error, a hang-up or a bad handle on the wake end) closes
    // it there for the rest of the run, with one warning. Without an owner
    // the wait merely stops polling it.
    EndpointChannel* owner = nullptr;
};

// The endpoint's StopWatch; network worker only.
StopWatch stop_watch(EndpointChannel& endpoint);

constexpr uint32_t kStopCheckSliceMs = 50;
// A connect wait reads the pending error at least this often: some systems
// let a poll run out on a connect that has already failed.
constexpr uint32_t kConnectCheckSliceMs = 100;

// Waits up to timeout_ms for the socket.
SocketWait wait_socket(net::SocketHandle socket, WaitDirection direction, uint32_t timeout_ms,
                       const StopWatch& stop);
// wait_socket for writable that also ends, as failed with that code, as soon
// as the socket's pending error is set.
SocketWait wait_connect(net::SocketHandle socket, uint32_t timeout_ms, const StopWatch& stop);

}  // namespace ovra
