/*
 * Wraps the TCP calls of Winsock and of Linux in one set of small functions, so that callers deal
 * with one socket type, plain integers and booleans. A listening socket passes through
 * open_tcp_socket, any options, bind_loopback and listen_on before accept_connection can take from
 * it. A client socket goes through open_tcp_socket, set_nonblocking and start_loopback_connect.
 * Data then moves by single attempts, with wait_ready between them and would_block telling a retry
 * from a real failure. No state is kept here beyond the system's own last-error value.
 */
#include "testing/test_socket.h"

#ifdef _WIN32
// winsock2.h first: ws2tcpip.h builds on its types.
#include <winsock2.h>

#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstring>

namespace ovra::support {

#ifdef _WIN32
const int SocketOptions::kSocketLevel = SOL_SOCKET;
const int SocketOptions::kTcpLevel = IPPROTO_TCP;
const int SocketOptions::kReceiveBuffer = SO_RCVBUF;
const int SocketOptions::kSendBuffer = SO_SNDBUF;
const int SocketOptions::kNoDelay = TCP_NODELAY;
const int SocketOptions::kMaxSegment = 4;  // TCP_MAXSEG of ws2ipdef.h, absent from MinGW's headers
const int SocketOptions::kReuseAddress = SO_REUSEADDR;
const int SocketOptions::kKeepAlive = SO_KEEPALIVE;
#else
const int SocketOptions::kSocketLevel = SOL_SOCKET;
const int SocketOptions::kTcpLevel = IPPROTO_TCP;
const int SocketOptions::kReceiveBuffer = SO_RCVBUF;
const int SocketOptions::kSendBuffer = SO_SNDBUF;
const int SocketOptions::kNoDelay = TCP_NODELAY;
const int SocketOptions::kMaxSegment = TCP_MAXSEG;
const int SocketOptions::kReuseAddress = SO_REUSEADDR;
const int SocketOptions::kKeepAlive = SO_KEEPALIVE;
#endif

namespace {

#ifdef _WIN32
SOCKET native(const Socket& socket) {
    return static_cast<SOCKET>(socket.handle());
}
#else
int native(const Socket& socket) {
    return static_cast<int>(socket.handle());
}
#endif

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// Call it directly after the call that failed, since a later system call may overwrite the value.
int last_socket_error() noexcept {
#ifdef _WIN32
    return ::WSAGetLastError();
#else
    return errno;
#endif
}

// Covers a connect still under way and a call interrupted by a signal, besides full or empty
// buffers.
bool would_block(int error) noexcept {
#ifdef _WIN32
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEINTR;
#else
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == EINTR;
#endif
}

Socket open_tcp_socket() {
#ifdef _WIN32
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return Socket(socket == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(socket));
#else
    return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
#endif
}

uint16_t bind_loopback(const Socket& socket, uint16_t port) {
    sockaddr_in address = loopback_address(port);
    if (::bind(native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return 0;
    // The same structure is reused for the answer: after a bind to port 0 it now receives the port
    // the system picked. A bound port is never 0, which leaves 0 free to mean failure.
    socklen_t length = sizeof(address);
    if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool listen_on(const Socket& socket, int backlog) {
    return ::listen(native(socket), backlog) == 0;
}

Socket accept_connection(const Socket& listener) {
#ifdef _WIN32
    const SOCKET socket = ::accept(native(listener), nullptr, nullptr);
    return Socket(socket == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(socket));
#else
    // On Linux the new socket does not inherit O_NONBLOCK from the listener, so it blocks until
    // set_nonblocking is called on it.
    return Socket(::accept4(native(listener), nullptr, nullptr, SOCK_CLOEXEC));
#endif
}

bool set_nonblocking(const Socket& socket) {
#ifdef _WIN32
    u_long enabled = 1;
    return ::ioctlsocket(native(socket), FIONBIO, &enabled) == 0;
#else
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would clear the others.
    const int flags = ::fcntl(native(socket), F_GETFL, 0);
    return flags >= 0 && ::fcntl(native(socket), F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

bool set_int_option(const Socket& socket, int level, int name, int value) {
    return ::setsockopt(native(socket), level, name, reinterpret_cast<const char*>(&value), sizeof(value)) ==
           0;
}

int get_int_option(const Socket& socket, int level, int name) {
    // An option whose real value is -1 cannot be told from a failed call. Linux reports buffer
    // sizes doubled, so a granted SO_RCVBUF of 4096 reads back as 8192.
    int value = 0;
    socklen_t length = sizeof(value);
    if (::getsockopt(native(socket), level, name, reinterpret_cast<char*>(&value), &length) != 0) return -1;
    return value;
}

bool set_abortive_close(const Socket& socket) {
    linger option;
    option.l_onoff = 1;
    option.l_linger = 0;
    return ::setsockopt(native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option),
                        sizeof(option)) == 0;
}

// The socket must already be non-blocking, or connect itself waits for the outcome. True does not
// prove a connection: once the socket turns writable, pending_error tells whether it succeeded.
bool start_loopback_connect(const Socket& socket, uint16_t port) {
    const sockaddr_in address = loopback_address(port);
    if (::connect(native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return true;
    }
    return would_block(last_socket_error());
}

bool attach_drop_all_filter(const Socket& socket) {
#ifdef _WIN32
    (void)socket;
    return false;
#else
    // One instruction: return 0, that is keep no byte of the packet.
    sock_filter drop_all[1] = {{static_cast<uint16_t>(BPF_RET | BPF_K), 0, 0, 0}};
    // The kernel copies the program while attaching it, so the local array may go out of scope
    // afterwards.
    sock_fprog program;
    program.len = 1;
    program.filter = drop_all;
    return ::setsockopt(native(socket), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
#endif
}

// Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has come up.
int pending_error(const Socket& socket) {
    return get_int_option(socket, SOL_SOCKET, SO_ERROR);
}

Readiness wait_ready(const Socket& socket, bool writable, int timeout_ms) {
#ifdef _WIN32
    WSAPOLLFD descriptor;
    descriptor.fd = native(socket);
    descriptor.events = writable ? POLLWRNORM : POLLRDNORM;
    descriptor.revents = 0;
    const int rc = ::WSAPoll(&descriptor, 1, timeout_ms);
#else
    pollfd descriptor;
    descriptor.fd = native(socket);
    descriptor.events = writable ? POLLOUT : POLLIN;
    descriptor.revents = 0;
    const int rc = ::poll(&descriptor, 1, timeout_ms);
#endif
    if (rc == 0) return Readiness::timed_out;
    // An interrupted wait is reported as timed_out although less than timeout_ms may have passed;
    // a caller with a deadline has to check its own clock.
    if (rc < 0) return would_block(last_socket_error()) ? Readiness::timed_out : Readiness::failed;
    return Readiness::ready;
}

long send_some(const Socket& socket, const void* data, std::size_t length) {
#ifdef _WIN32
    // Winsock takes an int length, so one call is capped at 1 GiB: a 3 GiB request passes
    // 1073741824 bytes, and the caller sends the rest by the returned count.
    const int chunk = length > 0x40000000u ? 0x40000000 : static_cast<int>(length);
    const int sent = ::send(native(socket), static_cast<const char*>(data), chunk, 0);
    return sent == SOCKET_ERROR ? -1 : sent;
#else
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE and by
    // default end the process; with it the call returns -1 and EPIPE.
    return static_cast<long>(::send(native(socket), data, length, MSG_NOSIGNAL));
#endif
}

// Pass a length above zero: a zero-length read also returns 0 and would look like the peer's
// close.
long receive_some(const Socket& socket, void* buffer, std::size_t length) {
#ifdef _WIN32
    const int chunk = length > 0x40000000u ? 0x40000000 : static_cast<int>(length);
    const int received = ::recv(native(socket), static_cast<char*>(buffer), chunk, 0);
    return received == SOCKET_ERROR ? -1 : received;
#else
    return static_cast<long>(::recv(native(socket), buffer, length, 0));
#endif
}

}  // namespace ovra::support
