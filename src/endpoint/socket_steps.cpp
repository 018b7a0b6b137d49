#include "endpoint/socket_steps.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "common/format_decimal.h"
#include "common/monotonic_clock.h"
#include "endpoint/endpoint.h"

namespace ovra {
namespace {

bool connect_in_progress(int32_t code) {
    return code == net::kErrorWouldBlock || code == net::kErrorInProgress || code == net::kErrorAlready ||
           code == net::kErrorInterrupted;
}

void warn(EndpointChannel& endpoint, const char* text, int32_t code) {
    endpoint.services.events.post_log_event(endpoint.client_id, OVRA_LOG_WARNING,
                                            text + format_decimal(code));
}

}  // namespace

int32_t resolve_endpoint(const EndpointChannel& endpoint, SocketAddressList& addresses) {
    addresses.clear();
    net::SocketAddress dotted;
    if (net::parse_dotted_ipv4(endpoint.host.c_str(), endpoint.port, dotted)) {
        addresses.push_back(dotted);
        return 0;
    }
    const int32_t code = net::resolve_ipv4(endpoint.host.c_str(), endpoint.port, addresses);
    if (code != 0) return code;
    return addresses.empty() ? net::kErrorHostNotFound : 0;
}

void apply_socket_options(EndpointChannel& endpoint, net::SocketHandle socket) {
    const ClientSettings& settings = endpoint.settings;
    if (int32_t code = net::set_receive_buffer(socket, settings.socket_receive_buffer_bytes)) {
        warn(endpoint, "failed to set SO_RCVBUF, socket_error=", code);
    }
    int32_t granted = 0;
    if (net::get_receive_buffer(socket, granted) == 0) {
        endpoint.statistics.connection.actual_socket_receive_buffer_bytes.store(
            granted < 0 ? 0u : static_cast<uint32_t>(granted), std::memory_order_relaxed);
    }
    if (int32_t code = net::enable_keepalive(socket)) {
        warn(endpoint, "failed to enable SO_KEEPALIVE, socket_error=", code);
    }
    // One warning for each part of the tuning that the system refused.
    const net::KeepaliveErrors keepalive =
        net::tune_keepalive(socket, settings.keepalive_time_ms, settings.keepalive_interval_ms);
    for (const int32_t code : {keepalive.time_error, keepalive.interval_error}) {
        if (code != 0) warn(endpoint, "failed to tune TCP keepalive, socket_error=", code);
    }
    if (int32_t code = net::set_no_delay(socket)) {
        warn(endpoint, "failed to set TCP_NODELAY, socket_error=", code);
    }
}

// Waits for a connect in progress; true when it completed, else code holds
// the failure (0 when a stop abandoned it).
static bool await_connect(EndpointChannel& endpoint, net::SocketHandle socket, int32_t& code) {
    const SocketWait wait = wait_connect(socket, endpoint.settings.connect_timeout_ms, stop_watch(endpoint));
    switch (wait.kind) {
        case WaitKind::ready:
            if (int32_t failed = net::read_pending_error(socket, code)) code = failed;
            return code == 0;
        case WaitKind::timed_out:
            code = net::kErrorTimedOut;
            return false;
        case WaitKind::stopped:
            code = 0;
            return false;
        case WaitKind::failed:
        default:
            // Some stacks flag a refused connect as an error condition without
            // writability: the wait's code is then the pending error, which
            // names the real cause.
            code = wait.code;
            return false;
    }
}

ConnectResult connect_address(EndpointChannel& endpoint, const net::SocketAddress& address) {
    int32_t code = 0;
    const net::SocketHandle opened = net::open_tcp_socket(code);
    if (opened == net::kInvalidSocket) return ConnectResult{EndpointSocket(), code};
    EndpointSocket socket(endpoint.socket, opened);
    apply_socket_options(endpoint, opened);
    code = net::set_nonblocking(opened);
    if (code == 0) {
        code = net::connect_socket(opened, address);
        const bool connected =
            code == 0 || (connect_in_progress(code) && await_connect(endpoint, opened, code));
        if (connected) return ConnectResult{std::move(socket), 0};
    }
    socket.close();
    return ConnectResult{EndpointSocket(), code};
}

namespace {

// The wait end of the endpoint's channel reported an error, a hang-up or a
// bad handle: no raise will come through it, and polling it again would end
// every poll at once. It is closed for the rest of the run.
void drop_broken_wake(EndpointChannel& endpoint) {
    endpoint.socket.close_wake();
    endpoint.services.events.post_log_event(endpoint.client_id, OVRA_LOG_WARNING,
                                            "wake-up channel failed; waits poll in 50 ms slices");
}

// One readiness wait; with watch_pending_error a slice that ends without
// the awaited event also reads the socket's pending error.
SocketWait wait_for(net::SocketHandle socket, unsigned awaited, uint32_t timeout_ms, const StopWatch& stop,
                    bool watch_pending_error) {
    const uint64_t deadline = deadline_after_ms(monotonic_now_ns(), timeout_ms);
    net::SocketHandle wake = stop.wake;
    uint64_t slice_limit = wake == net::kInvalidSocket ? kStopCheckSliceMs : UINT64_MAX;
    if (watch_pending_error && slice_limit > kConnectCheckSliceMs) slice_limit = kConnectCheckSliceMs;
    while (stop.running.is_set()) {
        const uint64_t now = monotonic_now_ns();
        if (now >= deadline) return SocketWait{WaitKind::timed_out, 0};
        uint64_t slice = (deadline - now) / 1000000u;
        if (slice < 1) slice = 1;
        if (slice > slice_limit) slice = slice_limit;
        unsigned revents = 0;
        int32_t error = 0;
        const int rc = net::poll_socket(socket, awaited, wake, static_cast<int>(slice), revents, error);
        if (rc < 0) {
            if (error == net::kErrorInterrupted) continue;
            return SocketWait{WaitKind::failed, error};
        }
        if (revents & net::kPollWakeFailed) {
            wake = net::kInvalidSocket;
            if (slice_limit > kStopCheckSliceMs) slice_limit = kStopCheckSliceMs;
            if (stop.owner != nullptr) drop_broken_wake(*stop.owner);
        }
        // revents is 0 when the slice ran out; kPollWoken alone loops back
        // to find running clear.
        if (revents & net::kPollInvalid) return SocketWait{WaitKind::failed, net::kErrorBadHandle};
        if (revents & awaited) return SocketWait{WaitKind::ready, 0};
        if (revents & (net::kPollError | net::kPollHangUp)) {
            // The pending error, read by the poll, is the system's own code
            // for the failure (a reset, a keep-alive that ran out); 10054
            // when it names none.
            return SocketWait{WaitKind::failed, error != 0 ? error : net::kErrorConnectionReset};
        }
        if (watch_pending_error) {
            int32_t pending = 0;
            if (net::read_pending_error(socket, pending) == 0 && pending != 0) {
                return SocketWait{WaitKind::failed, pending};
            }
        }
        // The slice ran out: the deadline has passed unless the slice was
        // cut short to look at running or at the pending error.
        if (rc == 0 && monotonic_now_ns() + 1000000u > deadline) return SocketWait{WaitKind::timed_out, 0};
    }
    return SocketWait{WaitKind::stopped, 0};
}

}  // namespace

StopWatch stop_watch(EndpointChannel& endpoint) {
    return StopWatch{endpoint.services.running, endpoint.socket.wake_end(), &endpoint};
}

SocketWait wait_socket(net::SocketHandle socket, WaitDirection direction, uint32_t timeout_ms,
                       const StopWatch& stop) {
    const unsigned awaited = direction == WaitDirection::writable ? net::kPollWritable : net::kPollReadable;
    return wait_for(socket, awaited, timeout_ms, stop, false);
}

SocketWait wait_connect(net::SocketHandle socket, uint32_t timeout_ms, const StopWatch& stop) {
    return wait_for(socket, net::kPollWritable, timeout_ms, stop, true);
}

EndpointSocket::EndpointSocket(CurrentSocket& owner, net::SocketHandle socket)
    : owner_(&owner), socket_(socket) {
    owner.adopt(socket);
}

EndpointSocket::~EndpointSocket() {
    try {
        close();
    } catch (...) {
        // The socket lock failed; the socket stays registered until destroy.
    }
}

EndpointSocket::EndpointSocket(EndpointSocket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      socket_(std::exchange(other.socket_, net::kInvalidSocket)) {}

EndpointSocket& EndpointSocket::operator=(EndpointSocket&& other) noexcept {
    if (this != &other) {
        try {
            close();
        } catch (...) {
        }
        owner_ = std::exchange(other.owner_, nullptr);
        socket_ = std::exchange(other.socket_, net::kInvalidSocket);
    }
    return *this;
}

void EndpointSocket::close() {
    if (socket_ == net::kInvalidSocket) return;
    owner_->close_endpoint_socket(socket_);
    socket_ = net::kInvalidSocket;
}

}  // namespace ovra
