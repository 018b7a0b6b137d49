// The few socket calls the test server needs, for both platforms. Tests may
// use the operating system's sockets directly; the library's engine goes
// through its own platform layer instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sample_server/server_socket.h"

namespace ovra::support {

// The owned socket and the socket runtime are the sample server's: one
// socket wrapper for the server that the demo drives and for the tests'.
using sample::NativeSocket;
using sample::Socket;
using sample::SocketRuntime;
constexpr NativeSocket kNoSocket = sample::kInvalidSocket;

// errno, or WSAGetLastError on Windows.
int last_socket_error() noexcept;
// True for the "try again later" codes of a non-blocking call.
bool would_block(int error) noexcept;

// A TCP socket for IPv4, or an invalid one.
Socket open_tcp_socket();
// Binds to 127.0.0.1:port (0: any free port); returns the bound port, or 0.
uint16_t bind_loopback(const Socket& socket, uint16_t port = 0);
bool listen_on(const Socket& socket, int backlog);
// The next connection from the listener's queue, or an invalid socket.
Socket accept_connection(const Socket& listener);
bool set_nonblocking(const Socket& socket);
bool set_int_option(const Socket& socket, int level, int name, int value);
// The value of an integer option, or -1.
int get_int_option(const Socket& socket, int level, int name);
// SO_LINGER {1, 0}: the next close sends a reset instead of a FIN.
bool set_abortive_close(const Socket& socket);
// Starts a non-blocking connect to 127.0.0.1:port; true when it is under way
// or already done.
bool start_loopback_connect(const Socket& socket, uint16_t port);
// Linux: a socket filter that drops every incoming packet, so that a
// listener never answers a connection request. False where unsupported.
bool attach_drop_all_filter(const Socket& socket);
// The pending SO_ERROR of the socket (0 when none), or -1.
int pending_error(const Socket& socket);

enum class Readiness { ready, timed_out, failed };
// Waits up to timeout_ms for the socket to become readable (or writable).
// Error and hang-up conditions count as ready: the next call reports them.
Readiness wait_ready(const Socket& socket, bool writable, int timeout_ms);

// One send or recv; the byte count, 0 (recv: the peer closed), or -1 with
// last_socket_error set.
long send_some(const Socket& socket, const void* data, std::size_t length);
long receive_some(const Socket& socket, void* buffer, std::size_t length);

// The socket-level option names, so that callers need no system headers.
struct SocketOptions {
    static const int kSocketLevel;    // SOL_SOCKET
    static const int kTcpLevel;       // IPPROTO_TCP
    static const int kReceiveBuffer;  // SO_RCVBUF
    static const int kSendBuffer;     // SO_SNDBUF
    static const int kNoDelay;        // TCP_NODELAY
    static const int kMaxSegment;     // TCP_MAXSEG (its Windows value where MinGW lacks the name)
    static const int kReuseAddress;   // SO_REUSEADDR
    static const int kKeepAlive;      // SO_KEEPALIVE
};

}  // namespace ovra::support
