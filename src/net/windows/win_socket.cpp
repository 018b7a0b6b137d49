// Windows Sockets 2 implementation of the socket contract.
// winsock2.h first: mstcpip.h and ws2tcpip.h build on its types.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <atomic>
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

// Test hooks, armed by tests only (win_socket_testing.h); each is read and
// cleared by the operation it changes, on whichever thread runs it.
// withhold_wake_connect: the next wake-up channel's raise end is not
// connected, so that its accept never completes.
std::atomic<bool> withhold_wake_connect{false};
// Read-wait hang-up injection: the pending error that the next read wait's
// socket reports beside a hang-up alone (0: none armed), and the socket
// that then holds it until it is read once (pending_socket, written
// before pending_code; both cleared by that read).
std::atomic<int32_t> hang_up_pending{0};
std::atomic<SocketHandle> pending_socket{kInvalidSocket};
std::atomic<int32_t> pending_code{0};

// How long a new wake-up channel waits for its own connection to arrive.
constexpr int kWakeAcceptMs = 1000;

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
    if (pending_socket.load() == socket) {
        const int32_t injected = pending_code.exchange(0);
        pending_socket.store(kInvalidSocket);
        if (injected != 0) {
            pending = injected;
            return 0;
        }
    }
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

namespace {

// Waits up to kWakeAcceptMs for the listener's one connection and accepts
// it into made.wait_end; it must come from `expected`, the raise end.
int32_t accept_wake_end(SocketHandle listener, const sockaddr_in& expected, WakeSignal& made) {
    WSAPOLLFD waiting;
    waiting.fd = native(listener);
    waiting.events = POLLRDNORM;
    waiting.revents = 0;
    const int ready = ::WSAPoll(&waiting, 1, kWakeAcceptMs);
    if (ready == SOCKET_ERROR) return last_error();
    if (ready == 0) return WSAETIMEDOUT;
    sockaddr_in peer;
    int peer_length = sizeof(peer);
    const SOCKET accepted = ::accept(native(listener), reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (accepted == INVALID_SOCKET) return last_error();
    made.wait_end = static_cast<SocketHandle>(accepted);
    // An accepted socket can come out inheritable whatever its listener is.
    clear_inheritance(accepted);
    if (peer.sin_port != expected.sin_port || peer.sin_addr.s_addr != expected.sin_addr.s_addr) {
        return WSAECONNREFUSED;
    }
    const int32_t error = set_nonblocking(made.wait_end);
    return error != 0 ? error : set_nonblocking(made.raise_end);
}

}  // namespace

// A loopback listener of our own that no other socket may share
// (SO_EXCLUSIVEADDRUSE) takes exactly one connection, from the raise end;
// the accepted socket is the wait end. A stray connection that reaches the
// listener first is told apart by its address and refused. The listener is
// non-blocking and its accept waits at most kWakeAcceptMs: a connection that
// never arrives leaves the worker without a channel (it then polls in short
// slices), never without a start.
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
    error = set_int_option(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
    if (error == 0 &&
        (::bind(native(listener), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
         ::listen(native(listener), 1) != 0 ||
         ::getsockname(native(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0)) {
        error = last_error();
    }
    if (error == 0) error = set_nonblocking(listener);
    if (error == 0 && (made.raise_end = open_tcp_socket(error)) != kInvalidSocket) {
        sockaddr_in raise_address;
        std::memset(&raise_address, 0, sizeof(raise_address));
        int raise_length = sizeof(raise_address);
        if (!withhold_wake_connect.exchange(false) &&
            (::connect(native(made.raise_end), reinterpret_cast<const sockaddr*>(&address),
                       sizeof(address)) != 0 ||
             ::getsockname(native(made.raise_end), reinterpret_cast<sockaddr*>(&raise_address),
                           &raise_length) != 0)) {
            error = last_error();
        } else {
            error = accept_wake_end(listener, raise_address, made);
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
    const int32_t injected =
        (events & kPollReadable) && hang_up_pending.load() != 0 ? hang_up_pending.exchange(0) : 0;
    int rc = 0;
    if (injected != 0) {
        // A test's read-wait hang-up: what real Windows reports for a
        // keep-alive that ran out, the error held until it is read once.
        pending_socket.store(socket);
        pending_code.store(injected);
        descriptors[0].revents = POLLHUP;
        rc = 1;
    } else {
        rc = ::WSAPoll(descriptors, count, timeout_ms);
    }
    if (rc == SOCKET_ERROR) {
        error = last_error();
        return -1;
    }
    revents = 0;
    // The wake end is looked at whatever the count says: some stacks count
    // an invalid handle's POLLNVAL in no result.
    const unsigned wake_bits = count == 2 ? static_cast<unsigned short>(descriptors[1].revents) : 0u;
    if ((wake_bits & (kPollError | kPollHangUp | kPollInvalid)) != 0) {
        revents = kPollWakeFailed;
    } else if ((wake_bits & kPollReadable) != 0) {
        revents = kPollWoken;
    }
    // The Windows poll bits are the kPoll values themselves.
    revents |= static_cast<unsigned short>(descriptors[0].revents) & ~(kPollWoken | kPollWakeFailed);
    const unsigned awaited = events & (kPollReadable | kPollWritable);
    if ((revents & (kPollHangUp | kPollError)) != 0 && (revents & awaited) == 0) {
        // Read once, here: reading it clears it.
        int32_t pending = 0;
        error = read_pending_error(socket, pending) == 0 ? pending : 0;
        // An orderly close by the peer shows as POLLHUP alone, without
        // POLLRDNORM, although the next recv returns 0 at once: for a read
        // wait that is readability, as poll reports it elsewhere. A hang-up
        // with POLLERR, or with a pending error (a reset or a keep-alive that
        // ran out, whose recv would then return 0 as if the peer had
        // closed), stays a failure.
        if ((events & kPollReadable) && (revents & (kPollHangUp | kPollError)) == kPollHangUp) {
            revents |= error != 0 ? kPollError : kPollReadable;
        }
    }
    return revents == 0 ? 0 : 1;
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

void testing::withhold_next_wake_connection() noexcept {
    os::withhold_wake_connect.store(true);
}

void testing::hang_up_next_read_wait(int32_t pending) noexcept {
    os::hang_up_pending.store(pending);
}

}  // namespace ovra::net
