// Windows Sockets 2 implementation of the socket contract.
// winsock2.h first: mstcpip.h and ws2tcpip.h build on its types.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <cstring>

#include "common/failure_seam.h"
#include "net/socket_platform.h"
#include "net/windows/win_socket_testing.h"

namespace ovra::net::os {
namespace {

static_assert(sizeof(sockaddr_in) == sizeof(SocketAddress), "sockaddr_in must be 16 bytes");
static_assert(sizeof(SOCKET) == sizeof(SocketHandle), "SOCKET must fit SocketHandle");

SOCKET native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// WSA_FLAG_NO_HANDLE_INHERIT (Windows 7 SP1 and later), which the MinGW-w64
// headers do not name.
constexpr DWORD kFlagNoHandleInherit = 0x80;

// Armed by tests only (testing::refuse_no_inherit_flag_after).
FailureSeam no_inherit_refusal;

// An overlapped TCP socket, as socket() makes it, with extra creation flags.
SOCKET open_overlapped_socket(DWORD flags) {
    if ((flags & kFlagNoHandleInherit) != 0 && no_inherit_refusal.should_fail()) {
        ::WSASetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | flags);
}

// Clears the handle's inherit bit. Where that fails the socket is still
// used; it is merely inheritable.
void clear_inheritance(SOCKET socket) {
    (void)::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

int32_t last_error() noexcept {
    return WSAGetLastError();
}

int32_t set_int_option(SocketHandle socket, int level, int name, int value) {
    return ::setsockopt(native(socket), level, name, reinterpret_cast<const char*>(&value), sizeof(value)) ==
                   0
               ? 0
               : last_error();
}

}  // namespace

int32_t startup() {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
}

void cleanup() noexcept {
    ::WSACleanup();
}

SocketHandle open_tcp_socket(int32_t& error) {
    // Not inheritable: a child process that the host starts with handle
    // inheritance must not keep the library's connections open.
    SOCKET socket = open_overlapped_socket(kFlagNoHandleInherit);
    if (socket == INVALID_SOCKET && last_error() == WSAEINVAL) {
        // Systems older than Windows 7 SP1 refuse the flag: make the socket
        // without it and clear the handle's inherit bit instead.
        socket = open_overlapped_socket(0);
        if (socket != INVALID_SOCKET) clear_inheritance(socket);
    }
    if (socket == INVALID_SOCKET) {
        error = last_error();
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(socket);
}

int32_t set_nonblocking(SocketHandle socket) {
    u_long enabled = 1;
    return ::ioctlsocket(native(socket), FIONBIO, &enabled) == 0 ? 0 : last_error();
}

int32_t connect_socket(SocketHandle socket, const SocketAddress& address) {
    sockaddr_in target;
    std::memcpy(&target, address.bytes, sizeof(target));
    if (::connect(native(socket), reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0) {
        return 0;
    }
    return last_error();
}

int32_t read_pending_error(SocketHandle socket, int32_t& pending) {
    int value = 0;
    int length = sizeof(value);
    if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &length) != 0) {
        return last_error();
    }
    pending = value;
    return 0;
}

int32_t set_receive_buffer(SocketHandle socket, uint32_t bytes) {
    return set_int_option(socket, SOL_SOCKET, SO_RCVBUF, static_cast<int>(bytes));
}

int32_t get_receive_buffer(SocketHandle socket, int32_t& bytes) {
    int value = 0;
    int length = sizeof(value);
    if (::getsockopt(native(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &length) != 0) {
        return last_error();
    }
    bytes = value;
    return 0;
}

int32_t enable_keepalive(SocketHandle socket) {
    return set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
}

KeepaliveErrors tune_keepalive(SocketHandle socket, uint32_t time_ms, uint32_t interval_ms) {
    tcp_keepalive values;
    values.onoff = 1;
    values.keepalivetime = time_ms;
    values.keepaliveinterval = interval_ms;
    DWORD returned = 0;
    if (::WSAIoctl(native(socket), SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0, &returned,
                   nullptr, nullptr) == SOCKET_ERROR) {
        return KeepaliveErrors{last_error(), 0};
    }
    return KeepaliveErrors{0, 0};
}

int32_t set_no_delay(SocketHandle socket) {
    return set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, 1);
}

// A loopback listener of our own that takes exactly one connection, from
// the raise end; the accepted socket is the wait end. A stray connection
// that reaches the listener first is told apart by its address and refused.
int32_t open_wake_signal(WakeSignal& out) {
    int32_t error = 0;
    const SocketHandle listener = open_tcp_socket(error);
    if (listener == kInvalidSocket) return error;
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    WakeSignal made;
    if (::bind(native(listener), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(native(listener), 1) != 0 ||
        ::getsockname(native(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = last_error();
    } else if ((made.raise_end = open_tcp_socket(error)) != kInvalidSocket) {
        sockaddr_in raise_address;
        sockaddr_in peer;
        int raise_length = sizeof(raise_address);
        int peer_length = sizeof(peer);
        if (::connect(native(made.raise_end), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
                0 ||
            ::getsockname(native(made.raise_end), reinterpret_cast<sockaddr*>(&raise_address),
                          &raise_length) != 0) {
            error = last_error();
        } else {
            const SOCKET accepted =
                ::accept(native(listener), reinterpret_cast<sockaddr*>(&peer), &peer_length);
            if (accepted == INVALID_SOCKET) {
                error = last_error();
            } else {
                made.wait_end = static_cast<SocketHandle>(accepted);
                // An accepted socket can come out inheritable whatever its
                // listener is.
                clear_inheritance(accepted);
                if (peer.sin_port != raise_address.sin_port ||
                    peer.sin_addr.s_addr != raise_address.sin_addr.s_addr) {
                    error = WSAECONNREFUSED;
                } else {
                    error = set_nonblocking(made.wait_end);
                    if (error == 0) error = set_nonblocking(made.raise_end);
                }
            }
        }
    }
    close_socket(listener);
    if (error != 0) {
        os::close_wake_signal(made);
        return error;
    }
    out = made;
    return 0;
}

void raise_wake_signal(const WakeSignal& wake) noexcept {
    const char one = 1;
    (void)::send(native(wake.raise_end), &one, 1, 0);
}

void close_wake_signal(WakeSignal& wake) noexcept {
    if (wake.raise_end != kInvalidSocket) close_socket(wake.raise_end);
    if (wake.wait_end != kInvalidSocket) close_socket(wake.wait_end);
    wake = WakeSignal{};
}

int poll_socket(SocketHandle socket, unsigned events, SocketHandle wake, int timeout_ms, unsigned& revents,
                int32_t& error) {
    WSAPOLLFD descriptors[2];
    descriptors[0].fd = native(socket);
    descriptors[0].events = static_cast<SHORT>(events & (kPollReadable | kPollWritable));
    descriptors[0].revents = 0;
    descriptors[1].fd = native(wake);
    descriptors[1].events = POLLRDNORM;
    descriptors[1].revents = 0;
    const ULONG count = wake == kInvalidSocket ? 1 : 2;
    const int rc = ::WSAPoll(descriptors, count, timeout_ms);
    if (rc == SOCKET_ERROR) {
        error = last_error();
        return -1;
    }
    revents = 0;
    if (rc == 0) return 0;
    // The Windows poll bits are the kPoll values themselves.
    revents = static_cast<unsigned short>(descriptors[0].revents) & ~kPollWoken;
    // An orderly close by the peer shows as POLLHUP alone, without
    // POLLRDNORM, although the next recv returns 0 at once: for a read wait
    // that is readability, as poll reports it elsewhere. A hang-up with
    // POLLERR, or with a pending error (a reset or a keep-alive that ran out,
    // whose recv would then return 0 as if the peer had closed), stays a
    // failure.
    if ((events & kPollReadable) && (revents & (kPollHangUp | kPollError)) == kPollHangUp) {
        int32_t pending = 0;
        if (read_pending_error(socket, pending) == 0 && pending != 0) {
            revents |= kPollError;
        } else {
            revents |= kPollReadable;
        }
    }
    if (count == 2 && descriptors[1].revents != 0) revents |= kPollWoken;
    return 1;
}

long send_bytes(SocketHandle socket, const void* data, std::size_t length, int32_t& error) {
    const int chunk = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    const int sent = ::send(native(socket), static_cast<const char*>(data), chunk, 0);
    if (sent == SOCKET_ERROR) {
        error = last_error();
        return -1;
    }
    return sent;
}

long receive_bytes(SocketHandle socket, void* buffer, std::size_t length, int32_t& error) {
    const int chunk = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    const int received = ::recv(native(socket), static_cast<char*>(buffer), chunk, 0);
    if (received == SOCKET_ERROR) {
        error = last_error();
        return -1;
    }
    return received;
}

void shutdown_both(SocketHandle socket) noexcept {
    (void)::shutdown(native(socket), SD_BOTH);
}

void close_socket(SocketHandle socket) noexcept {
    (void)::closesocket(native(socket));
}

}  // namespace ovra::net::os

namespace ovra::net {

void testing::refuse_no_inherit_flag_after(unsigned n) noexcept {
    os::no_inherit_refusal.arm(n);
}

}  // namespace ovra::net
