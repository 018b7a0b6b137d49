// POSIX sockets for the sample server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sample_server/server_socket.h"

namespace ovra::sample {

namespace {

// Loses nothing: the handles stored by this implementation began as int descriptors, and -1 stays
// -1.
int as_fd(NativeSocket handle) {
    return static_cast<int>(handle);
}

// Reads the flags first and adds O_NONBLOCK to them, because F_SETFL replaces the whole set.
void make_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw SocketError("fcntl", errno);
}

// A signal restarts poll with the full timeout, so an interrupted wait can last longer than
// timeout_ms in total.
Readiness wait_for(const Socket& socket, short events, int timeout_ms) {
    pollfd descriptor{as_fd(socket.handle()), events, 0};
    for (;;) {
        const int result = ::poll(&descriptor, 1, timeout_ms);
        // An error or hang-up on the connection also counts as ready; the send or receive that
        // follows then reports what happened. Only an invalid descriptor is a failure here.
        if (result > 0) return (descriptor.revents & POLLNVAL) != 0 ? Readiness::failed : Readiness::ready;
        if (result == 0) return Readiness::timed_out;
        if (errno != EINTR) return Readiness::failed;
    }
}

// Must get the result straight from the socket call, before anything else can change errno.
IoResult io_result(ssize_t result) {
    if (result > 0) return {IoResult::moved, static_cast<std::size_t>(result), 0};
    if (result == 0) return {IoResult::closed, 0, 0};
    const int code = errno;
    // An interrupted call moved no bytes either, so it is reported like a full or empty buffer:
    // wait and try again.
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) return {IoResult::would_block, 0, 0};
    return {IoResult::failed, 0, code};
}

}  // namespace

SocketError::SocketError(const std::string& action, int code)
    : std::runtime_error(action + ": " + error_text(code)), code_(code) {}

bool SocketError::address_in_use() const noexcept {
    return code_ == EADDRINUSE;
}

SocketRuntime::SocketRuntime() = default;
SocketRuntime::~SocketRuntime() = default;

// Clearing the handle makes a second close, such as the destructor's, do nothing. Otherwise it
// could close an unrelated descriptor that has since been given the same number.
void Socket::close() noexcept {
    if (handle_ != kInvalidSocket) ::close(as_fd(handle_));
    handle_ = kInvalidSocket;
}

bool is_ipv4_address(const std::string& address) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

Socket listen_on(const std::string& address, uint16_t port, int backlog) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    // Checked before a socket exists, so a bad address costs no descriptor.
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) throw SocketError("address", EINVAL);

    // Owned from the start, so each throw below closes it. The -1 of a failed call equals
    // kInvalidSocket, which is what valid() tests.
    Socket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!socket.valid()) throw SocketError("socket", errno);
    const int on = 1;
    // Lets a restarted server take a port whose old connections linger in
    // TIME_WAIT; a port with a live listener is still refused.
    ::setsockopt(as_fd(socket.handle()), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(as_fd(socket.handle()), reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0) {
        throw SocketError("bind", errno);
    }
    if (::listen(as_fd(socket.handle()), backlog) != 0) throw SocketError("listen", errno);
    // Keeps accept from blocking when a client that made the listener readable has gone again
    // before it is accepted.
    make_non_blocking(as_fd(socket.handle()));
    return socket;
}

// After a bind to port 0 this is how the port chosen by the system is learned.
uint16_t local_port(const Socket& socket) {
    sockaddr_in where{};
    socklen_t size = sizeof(where);
    if (::getsockname(as_fd(socket.handle()), reinterpret_cast<sockaddr*>(&where), &size) != 0) {
        throw SocketError("getsockname", errno);
    }
    return ntohs(where.sin_port);
}

Readiness wait_readable(const Socket& socket, int timeout_ms) {
    return wait_for(socket, POLLIN, timeout_ms);
}

Readiness wait_writable(const Socket& socket, int timeout_ms) {
    return wait_for(socket, POLLOUT, timeout_ms);
}

Socket accept_connection(const Socket& listener, std::string& peer) {
    sockaddr_in where{};
    socklen_t size = sizeof(where);
    const int fd = ::accept(as_fd(listener.handle()), reinterpret_cast<sockaddr*>(&where), &size);
    if (fd < 0) {
        const int code = errno;
        // ECONNABORTED means that the client gave up while still in the queue. That concerns one
        // connection, not the listener, so it counts as none pending.
        if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED) return Socket();
        throw SocketError("accept", code);
    }
    // Takes ownership before make_non_blocking, which may throw and would otherwise leak the
    // descriptor.
    Socket connection(fd);
    make_non_blocking(fd);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &where.sin_addr, text, sizeof(text));
    peer = std::string(text) + ":" + std::to_string(ntohs(where.sin_port));
    return connection;
}

IoResult send_some(const Socket& socket, const char* data, std::size_t length) {
    // Without MSG_NOSIGNAL, sending to a client that has closed its end could raise SIGPIPE, which
    // ends the process by default; with it the call fails with EPIPE.
    return io_result(::send(as_fd(socket.handle()), data, length, MSG_NOSIGNAL));
}

IoResult receive_some(const Socket& socket, char* data, std::size_t length) {
    return io_result(::recv(as_fd(socket.handle()), data, length, 0));
}

// The four fixed texts match those of the Windows implementation. SocketError puts the action in
// front, as in "bind: address already in use".
std::string error_text(int code) {
    switch (code) {
        case EADDRINUSE:
            return "address already in use";
        case EADDRNOTAVAIL:
            return "address not available on this machine";
        case EACCES:
            return "permission denied";
        case EINVAL:
            return "invalid argument";
        default:
            return std::strerror(code);
    }
}

}  // namespace ovra::sample
