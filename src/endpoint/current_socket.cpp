/*
 * Shares the worker's socket handle and wake-up channel with the stop under socket_mutex. The
 * worker adopts and closes sockets and opens and closes the channel, while shut_down only
 * interrupts waits and leaves the closing to the worker.
 */
#include "endpoint/current_socket.h"

namespace ovra {

void CurrentSocket::adopt(net::SocketHandle socket) {
    ScopedLock lock(socket_mutex);
    current_socket = socket;
}

void CurrentSocket::close_endpoint_socket(net::SocketHandle socket) {
    ScopedLock lock(socket_mutex);
    // A different socket may be current by now; that one stays registered.
    if (current_socket == socket) current_socket = net::kInvalidSocket;
    if (socket != net::kInvalidSocket) net::close_socket(socket);
}

void CurrentSocket::close_current_socket() {
    ScopedLock lock(socket_mutex);
    const net::SocketHandle socket = current_socket;
    // Forgotten under the same lock that closes it, so a second call finds nothing to close.
    current_socket = net::kInvalidSocket;
    if (socket != net::kInvalidSocket) net::close_socket(socket);
}

void CurrentSocket::shut_down() {
    ScopedLock lock(socket_mutex);
    if (current_socket != net::kInvalidSocket) net::shutdown_both(current_socket);
    // Raised even with no current socket, so a worker between two connections is woken too.
    if (wake_.raise_end != net::kInvalidSocket) net::raise_wake_signal(wake_);
}

net::SocketHandle CurrentSocket::get() const {
    ScopedLock lock(socket_mutex);
    return current_socket;
}

void CurrentSocket::open_wake() {
    net::WakeSignal wake;
    if (net::open_wake_signal(wake) != 0) return;
    try {
        ScopedLock lock(socket_mutex);
        wake_ = wake;
        wake_end_ = wake.wait_end;
    } catch (...) {
        // Until wake_ holds the channel, this local is its only owner, and a failed lock would
        // leak it.
        net::close_wake_signal(wake);
        throw;
    }
}

void CurrentSocket::close_wake() {
    ScopedLock lock(socket_mutex);
    wake_end_ = net::kInvalidSocket;
    if (wake_.wait_end != net::kInvalidSocket) net::close_wake_signal(wake_);
}

}  // namespace ovra
