#include "current_socket.h"

namespace ovra {

void CurrentSocket::adopt(net::SocketHandle socket) {
    ScopedLock lock(mutex_);
    socket_ = socket;
}

void CurrentSocket::close(net::SocketHandle socket) {
    ScopedLock lock(mutex_);
    if (socket_ == socket) socket_ = net::kInvalidSocket;
    if (socket != net::kInvalidSocket) net::close_socket(socket);
}

void CurrentSocket::close_current() {
    ScopedLock lock(mutex_);
    const net::SocketHandle socket = socket_;
    socket_ = net::kInvalidSocket;
    if (socket != net::kInvalidSocket) net::close_socket(socket);
}

void CurrentSocket::shut_down() {
    ScopedLock lock(mutex_);
    if (socket_ != net::kInvalidSocket) net::shutdown_both(socket_);
}

net::SocketHandle CurrentSocket::get() const {
    ScopedLock lock(mutex_);
    return socket_;
}

}  // namespace ovra
