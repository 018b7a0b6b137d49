// The socket an endpoint's network worker is using right now, where the stop
// can find it and shut it down.
#pragma once

#include "mutex.h"
#include "socket_platform.h"

namespace ovra {

class CurrentSocket {
public:
    CurrentSocket() = default;
    CurrentSocket(const CurrentSocket&) = delete;
    CurrentSocket& operator=(const CurrentSocket&) = delete;

    // The worker: makes socket the current one.
    void adopt(net::SocketHandle socket);
    // The worker: closes socket, and forgets it if it is the current one.
    void close(net::SocketHandle socket);
    // Closes whatever socket is current (the worker's failure path).
    void close_current();
    // The stop: shuts the current socket down so that a wait on it ends.
    void shut_down();
    net::SocketHandle get() const;

private:
    // Guards socket_; a leaf lock. The socket is closed under it too, so the
    // stop never shuts down a handle that has been closed and reused.
    mutable Mutex mutex_;
    // Written by the network worker; read by the stop.
    net::SocketHandle socket_ OVRA_GUARDED_BY(mutex_) = net::kInvalidSocket;
};

}  // namespace ovra
