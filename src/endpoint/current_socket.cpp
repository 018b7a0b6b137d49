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
    if (wake_.raise_end != net::kInvalidSocket) net::raise_wake_signal(wake_);
}

net::SocketHandle CurrentSocket::get() const {
    ScopedLock lock(mutex_);
    return socket_;
}

void CurrentSocket::open_wake() {
    net::WakeSignal wake;
    if (net::open_wake_signal(wake) != 0) return;
    try {
        ScopedLock lock(mutex_);
        wake_ = wake;
        wake_end_ = wake.wait_end;
    } catch (...) {
        net::close_wake_signal(wake);
        throw;
    }
}

void CurrentSocket::close_wake() {
    ScopedLock lock(mutex_);
    wake_end_ = net::kInvalidSocket;
    if (wake_.wait_end != net::kInvalidSocket) net::close_wake_signal(wake_);
}

}  // namespace ovra
