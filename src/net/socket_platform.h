// The contract between the endpoint machinery and the operating system's
// sockets. Each platform directory implements every function here (posix/,
// windows/) and provides socket_types.h with SocketHandle and kInvalidSocket.
// Every error is reported as its Windows Sockets value: nothing above this
// layer sees errno or WSAGetLastError.
//
// The implementations live in ovra::net::os, and the engine calls them as
// ovra::net::name. An ordinary build makes the two one through a using-
// directive, so each call goes straight to the system's code. A build that
// defines OVRA_NET_SUBSTITUTE_HEADER instead puts its own definitions of the
// same functions in ovra::net (declared by that header) in front of the
// system's; the fault-injecting library of the tests is built that way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef _WIN32
#include "net/windows/socket_types.h"
#else
#include "net/posix/socket_types.h"
#endif

namespace ovra::net {

// Windows Sockets codes that the library itself names.
constexpr int32_t kErrorInterrupted = 10004;        // WSAEINTR
constexpr int32_t kErrorBadHandle = 10009;          // WSAEBADF
constexpr int32_t kErrorWouldBlock = 10035;         // WSAEWOULDBLOCK
constexpr int32_t kErrorInProgress = 10036;         // WSAEINPROGRESS
constexpr int32_t kErrorAlready = 10037;            // WSAEALREADY
constexpr int32_t kErrorConnectionReset = 10054;    // WSAECONNRESET
constexpr int32_t kErrorTimedOut = 10060;           // WSAETIMEDOUT
constexpr int32_t kErrorConnectionRefused = 10061;  // WSAECONNREFUSED
constexpr int32_t kErrorHostNotFound = 11001;       // WSAHOST_NOT_FOUND

// One IPv4 socket address in the platform's 16-byte sockaddr_in layout.
struct SocketAddress {
    alignas(4) unsigned char bytes[16];
};

// Readiness bits reported by poll_socket.
constexpr unsigned kPollReadable = 0x0100;  // POLLRDNORM
constexpr unsigned kPollWritable = 0x0010;  // POLLWRNORM
constexpr unsigned kPollError = 0x0001;     // POLLERR
constexpr unsigned kPollHangUp = 0x0002;    // POLLHUP
constexpr unsigned kPollInvalid = 0x0004;   // POLLNVAL
constexpr unsigned kPollWoken = 0x8000;     // the wake end given to poll_socket is readable
// The wake end given to poll_socket reported an error, a hang-up or an
// invalid handle: the channel is broken and no raise will ever be seen on
// it. Never together with kPollWoken.
constexpr unsigned kPollWakeFailed = 0x4000;

// Two ends of one wake-up channel: once raise_wake_signal has run, wait_end
// stays readable until the signal is closed. On Linux both ends are one
// eventfd; elsewhere on POSIX a pipe; on Windows a connected pair of
// loopback sockets.
struct WakeSignal {
    SocketHandle wait_end = kInvalidSocket;
    SocketHandle raise_end = kInvalidSocket;
};

// What tune_keepalive reports: 0 or the error of each part; where one call
// sets both, only time_error is used.
struct KeepaliveErrors {
    int32_t time_error;
    int32_t interval_error;
};

namespace os {

// Per-client socket runtime: returns 0 or the startup error.
int32_t startup();
void cleanup() noexcept;

// Dotted IPv4 text to an address with the port; false for anything else.
bool parse_dotted_ipv4(const char* host, uint16_t port, SocketAddress& out);

// Resolver lookup of IPv4 stream addresses, in the resolver's order, each
// with the port set. Returns 0 or the resolver's code.
int32_t resolve_ipv4(const char* host, uint16_t port, std::vector<SocketAddress>& out);

// A new TCP socket, or kInvalidSocket with error set.
SocketHandle open_tcp_socket(int32_t& error);

// Each returns 0 or the error code.
int32_t set_nonblocking(SocketHandle socket);
int32_t connect_socket(SocketHandle socket, const SocketAddress& address);
int32_t read_pending_error(SocketHandle socket, int32_t& pending);
int32_t set_receive_buffer(SocketHandle socket, uint32_t bytes);
int32_t get_receive_buffer(SocketHandle socket, int32_t& bytes);
int32_t enable_keepalive(SocketHandle socket);
int32_t set_no_delay(SocketHandle socket);

// Keep-alive idle time and probe interval, each applied on its own so that
// one refused value does not cost the other.
KeepaliveErrors tune_keepalive(SocketHandle socket, uint32_t time_ms, uint32_t interval_ms);

// A new wake-up channel in `out`; 0, or the error with `out` left empty.
int32_t open_wake_signal(WakeSignal& out);
// Makes the wait end readable; any thread, any number of times.
void raise_wake_signal(const WakeSignal& wake) noexcept;
// Closes both ends and empties `wake`.
void close_wake_signal(WakeSignal& wake) noexcept;

// Polls one socket for `events` (one kPoll bit) for up to timeout_ms, and
// beside it `wake` (a wait end, or kInvalidSocket) for readability.
// Returns the poll result (-1, 0 or 1); on -1 error is set, on 1 revents,
// with kPollWoken when the wake end was readable, or kPollWakeFailed when it
// reported anything else. Whenever revents holds kPollError or kPollHangUp
// for the socket without the awaited event, the socket's pending error
// (SO_ERROR) has been read, once, and error holds it (0 when none was
// pending or it could not be read): reading it clears it on Windows and
// Linux, so nobody reads it again for that event. Beside the awaited event
// it is left for the caller's receive or connect check to find.
int poll_socket(SocketHandle socket, unsigned events, SocketHandle wake, int timeout_ms, unsigned& revents,
                int32_t& error);

// send/recv of up to `length` bytes without raising any signal. Return the
// byte count, 0, or -1 with error set.
long send_bytes(SocketHandle socket, const void* data, std::size_t length, int32_t& error);
long receive_bytes(SocketHandle socket, void* buffer, std::size_t length, int32_t& error);

void shutdown_both(SocketHandle socket) noexcept;
void close_socket(SocketHandle socket) noexcept;

}  // namespace os

#ifndef OVRA_NET_SUBSTITUTE_HEADER
using namespace os;
#endif

}  // namespace ovra::net

#ifdef OVRA_NET_SUBSTITUTE_HEADER
#include OVRA_NET_SUBSTITUTE_HEADER
#endif
