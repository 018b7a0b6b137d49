// The socket an endpoint's network worker is using right now, where the stop
// can find it and shut it down, and the worker's wake-up channel, which the
// stop raises so that a readiness wait ends even where a shutdown does not
// wake the poll.
#pragma once

#include "common/mutex.h"
#include "net/socket_platform.h"

namespace ovra {

class CurrentSocket {
public:
    CurrentSocket() = default;
    CurrentSocket(const CurrentSocket&) = delete;
    CurrentSocket& operator=(const CurrentSocket&) = delete;

    // The worker: makes socket the current one.
    void adopt(net::SocketHandle socket);
    // The worker: closes socket, and forgets it if it is the current one.
    void close_endpoint_socket(net::SocketHandle socket);
    // Closes whatever socket is current (the worker's failure path).
    void close_current_socket();
    // The stop: shuts the current socket down and raises the wake-up, so
    // that a wait on either ends.
    void shut_down();
    net::SocketHandle get() const;

    // The worker, as it starts: opens the wake-up channel. Where that fails
    // wake_end() stays invalid and the waits poll in short slices instead.
    void open_wake();
    // The worker, as it ends, or when a wait found the channel broken; the
    // waits then poll in short slices for the rest of the run.
    void close_wake();
    // The end that the worker's readiness waits poll; network worker only.
    net::SocketHandle wake_end() const noexcept { return wake_end_; }

private:
    // Guards current_socket; a leaf lock. The socket is closed under it too, so the
    // stop never shuts down a handle that has been closed and reused.
    mutable Mutex socket_mutex;
    // Written by the network worker; read by the stop.
    net::SocketHandle current_socket OVRA_GUARDED_BY(socket_mutex) = net::kInvalidSocket;
    // Opened and closed by the network worker; raised by the stop.
    net::WakeSignal wake_ OVRA_GUARDED_BY(socket_mutex);
    // wake_.wait_end for the worker's own waits, read without the lock: the
    // worker is the only thread that writes either.
    net::SocketHandle wake_end_ = net::kInvalidSocket;
};

}  // namespace ovra
