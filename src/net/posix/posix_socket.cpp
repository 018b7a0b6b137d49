// POSIX implementation of the socket contract.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>

#include "net/posix/posix_error_codes.h"
#include "net/posix/posix_socket_testing.h"
#include "net/socket_platform.h"

namespace ovra::net::os {
namespace {

static_assert(sizeof(sockaddr_in) == sizeof(SocketAddress), "sockaddr_in must be 16 bytes");

int32_t last_error() noexcept {
    return wsa_code_from_errno(errno);
}

int32_t set_int_option(int socket, int level, int name, int value) {
    return ::setsockopt(socket, level, name, &value, sizeof(value)) == 0 ? 0 : last_error();
}

// Keep-alive time and interval are whole seconds here, rounded up so that
// the idle time is never shorter than asked, and within what the kernel
// accepts for TCP_KEEPIDLE and TCP_KEEPINTVL (1 to 32767 s): a longer
// setting gets the longest time the system allows instead of none at all.
constexpr uint64_t kMaxKeepaliveSeconds = 32767;

int keepalive_seconds(uint32_t milliseconds) {
    const uint64_t seconds = (static_cast<uint64_t>(milliseconds) + 999u) / 1000u;
    if (seconds < 1) return 1;
    return static_cast<int>(seconds > kMaxKeepaliveSeconds ? kMaxKeepaliveSeconds : seconds);
}

// Read-wait hang-up injection, armed by tests only
// (testing::hang_up_next_read_wait): the pending error that the next read
// wait's socket reports beside a hang-up alone (0: none armed), and the
// socket that then holds it until it is read once (pending_socket, written
// before pending_code; both cleared by that read). Read and cleared by the
// operation it changes, on whichever thread runs it.
std::atomic<int32_t> hang_up_pending{0};
std::atomic<SocketHandle> pending_socket{kInvalidSocket};
std::atomic<int32_t> pending_code{0};

unsigned to_poll_bits(unsigned events) {
    unsigned native = 0;
    if (events & kPollReadable) native |= POLLIN | POLLRDNORM;
    if (events & kPollWritable) native |= POLLOUT | POLLWRNORM;
    return native;
}

unsigned from_poll_bits(short native) {
    unsigned events = 0;
    if (native & (POLLIN | POLLRDNORM)) events |= kPollReadable;
    if (native & (POLLOUT | POLLWRNORM)) events |= kPollWritable;
    if (native & POLLERR) events |= kPollError;
    if (native & POLLHUP) events |= kPollHangUp;
    if (native & POLLNVAL) events |= kPollInvalid;
    return events;
}

}  // namespace

int32_t startup() {
    return 0;
}

void cleanup() noexcept {}

SocketHandle open_tcp_socket(int32_t& error) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) {
        error = last_error();
        return kInvalidSocket;
    }
#ifdef SO_NOSIGPIPE
    int one = 1;
    (void)::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
    return socket;
}

int32_t set_nonblocking(SocketHandle socket) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return last_error();
    return 0;
}

int32_t connect_socket(SocketHandle socket, const SocketAddress& address) {
    sockaddr_in native;
    std::memcpy(&native, address.bytes, sizeof(native));
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&native), sizeof(native)) == 0) return 0;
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
    socklen_t length = sizeof(value);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return last_error();
    pending = value == 0 ? 0 : wsa_code_from_errno(value);
    return 0;
}

int32_t set_receive_buffer(SocketHandle socket, uint32_t bytes) {
    // Linux doubles the request for its own bookkeeping and reports the
    // doubled value back; the read-back shows what was granted.
    const int value = bytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(bytes);
    return set_int_option(socket, SOL_SOCKET, SO_RCVBUF, value);
}

int32_t get_receive_buffer(SocketHandle socket, int32_t& bytes) {
    int value = 0;
    socklen_t length = sizeof(value);
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) return last_error();
    bytes = value;
    return 0;
}

int32_t enable_keepalive(SocketHandle socket) {
    return set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
}

KeepaliveErrors tune_keepalive(SocketHandle socket, uint32_t time_ms, uint32_t interval_ms) {
#if defined(TCP_KEEPIDLE)
    const int idle_option = TCP_KEEPIDLE;
#else
    const int idle_option = TCP_KEEPALIVE;
#endif
    // The probe count stays the system's: the setting has no socket call.
    return KeepaliveErrors{
        set_int_option(socket, IPPROTO_TCP, idle_option, keepalive_seconds(time_ms)),
        set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, keepalive_seconds(interval_ms))};
}

int32_t set_no_delay(SocketHandle socket) {
    return set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, 1);
}

#ifdef __linux__
int32_t open_wake_signal(WakeSignal& out) {
    const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (descriptor < 0) return last_error();
    out.wait_end = descriptor;
    out.raise_end = descriptor;
    return 0;
}

void raise_wake_signal(const WakeSignal& wake) noexcept {
    const uint64_t one = 1;
    // The counter stays far from its limit: one raise per run of a worker.
    (void)!::write(wake.raise_end, &one, sizeof(one));
}
#else
int32_t open_wake_signal(WakeSignal& out) {
    int ends[2];
    if (::pipe(ends) != 0) return last_error();
    for (int end : ends) {
        if (::fcntl(end, F_SETFD, FD_CLOEXEC) < 0 || ::fcntl(end, F_SETFL, O_NONBLOCK) < 0) {
            const int32_t error = last_error();
            ::close(ends[0]);
            ::close(ends[1]);
            return error;
        }
    }
    out.wait_end = ends[0];
    out.raise_end = ends[1];
    return 0;
}

void raise_wake_signal(const WakeSignal& wake) noexcept {
    const unsigned char one = 1;
    // A full pipe is readable already.
    (void)!::write(wake.raise_end, &one, sizeof(one));
}
#endif

void close_wake_signal(WakeSignal& wake) noexcept {
    if (wake.raise_end != wake.wait_end && wake.raise_end != kInvalidSocket) ::close(wake.raise_end);
    if (wake.wait_end != kInvalidSocket) ::close(wake.wait_end);
    wake = WakeSignal{};
}

int poll_socket(SocketHandle socket, unsigned events, SocketHandle wake, int timeout_ms, unsigned& revents,
                int32_t& error) {
    pollfd descriptors[2];
    descriptors[0].fd = socket;
    descriptors[0].events = static_cast<short>(to_poll_bits(events));
    descriptors[0].revents = 0;
    descriptors[1].fd = wake;
    descriptors[1].events = POLLIN;
    descriptors[1].revents = 0;
    const nfds_t count = wake == kInvalidSocket ? 1 : 2;
    const int32_t injected =
        (events & kPollReadable) && hang_up_pending.load() != 0 ? hang_up_pending.exchange(0) : 0;
    int rc = 0;
    if (injected != 0) {
        pending_socket.store(socket);
        pending_code.store(injected);
        descriptors[0].revents = POLLHUP;
        rc = 1;
    } else {
        rc = ::poll(descriptors, count, timeout_ms);
    }
    if (rc < 0) {
        error = last_error();
        return -1;
    }
    revents = 0;
    if (rc == 0) return 0;
    revents = from_poll_bits(descriptors[0].revents);
    if (count == 2) {
        // Only a readable wake end has been raised; an error, a hang-up or
        // a closed descriptor means that the channel is broken.
        const short wake_bits = descriptors[1].revents;
        if (wake_bits & (POLLERR | POLLHUP | POLLNVAL)) {
            revents |= kPollWakeFailed;
        } else if (wake_bits & POLLIN) {
            revents |= kPollWoken;
        }
    }
    if ((revents & (kPollError | kPollHangUp)) && !(revents & (kPollReadable | kPollWritable) & events)) {
        // Read once, here: reading it clears it.
        int32_t pending = 0;
        error = read_pending_error(socket, pending) == 0 ? pending : 0;
    }
    return 1;
}

long send_bytes(SocketHandle socket, const void* data, std::size_t length, int32_t& error) {
#ifdef MSG_NOSIGNAL
    const int flags = MSG_NOSIGNAL;
#else
    const int flags = 0;  // SO_NOSIGPIPE was set when the socket was opened
#endif
    const ssize_t sent = ::send(socket, data, length, flags);
    if (sent < 0) error = last_error();
    return static_cast<long>(sent);
}

long receive_bytes(SocketHandle socket, void* buffer, std::size_t length, int32_t& error) {
    const ssize_t received = ::recv(socket, buffer, length, 0);
    if (received < 0) error = last_error();
    return static_cast<long>(received);
}

void shutdown_both(SocketHandle socket) noexcept {
    (void)::shutdown(socket, SHUT_RDWR);
}

void close_socket(SocketHandle socket) noexcept {
    (void)::close(socket);
}

}  // namespace ovra::net::os

namespace ovra::net {

void testing::hang_up_next_read_wait(int32_t pending) noexcept {
    os::hang_up_pending.store(pending);
}

}  // namespace ovra::net
