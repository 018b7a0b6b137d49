/*
 * Takes an endpoint from host name to connected socket, and closes it again. connect_address opens
 * a socket, records it in current_socket, applies the options and starts a non-blocking connect,
 * whose end await_connect learns through wait_socket. Waits are cut into slices to look at the
 * running flag. Each change of current_socket is made under socket_mutex.
 */
#include "socket_operations.h"

#include <mutex>
#include <string>

#include "client.h"
#include "endpoint_channel.h"
#include "event_queue.h"
#include "format_decimal.h"
#include "monotonic_clock.h"

namespace ovra {
namespace {

// Codes after which the connect goes on in the background. An interrupted connect is one of them:
// it is waited for, not started again.
bool connect_in_progress(int32_t code) {
    return code == net::kErrorWouldBlock || code == net::kErrorInProgress || code == net::kErrorAlready ||
           code == net::kErrorInterrupted;
}

void warn(EndpointChannel& channel, const char* text, int32_t code) {
    post_log_event(channel.owner, channel.client_id, OVRA_LOG_WARNING, text + format_decimal(code));
}

}  // namespace

int32_t resolve_endpoint(EndpointChannel& channel, SocketAddressList& addresses) {
    addresses.clear();
    net::SocketAddress dotted;
    if (net::parse_dotted_ipv4(channel.host.c_str(), channel.port, dotted)) {
        addresses.push_back(dotted);
        return 0;
    }
    const int32_t code = net::resolve_ipv4(channel.host.c_str(), channel.port, addresses);
    if (code != 0) return code;
    return addresses.empty() ? net::kErrorHostNotFound : 0;
}

void apply_socket_options(EndpointChannel& channel, net::SocketHandle socket) {
    const ClientSettings& settings = channel.settings;
    // Set before the connect because TCP settles its window scale in the handshake, and a larger
    // buffer set later could not be fully used.
    if (int32_t code = net::set_receive_buffer(socket, settings.socket_receive_buffer_bytes)) {
        warn(channel, "failed to set SO_RCVBUF, socket_error=", code);
    }
    int32_t granted = 0;
    // Reads the size back, since the system may grant another one than was asked for.
    if (net::get_receive_buffer(socket, granted) == 0) {
        channel.statistics.connection.actual_socket_receive_buffer_bytes.store(
            granted < 0 ? 0u : static_cast<uint32_t>(granted), std::memory_order_relaxed);
    }
    if (int32_t code = net::enable_keepalive(socket)) {
        warn(channel, "failed to enable SO_KEEPALIVE, socket_error=", code);
    }
    if (int32_t code =
            net::tune_keepalive(socket, settings.keepalive_time_ms, settings.keepalive_interval_ms)) {
        warn(channel, "failed to tune TCP keepalive, socket_error=", code);
    }
    if (int32_t code = net::set_no_delay(socket)) {
        warn(channel, "failed to set TCP_NODELAY, socket_error=", code);
    }
}

// Waits for a connect in progress; true when it completed, else code holds
// the failure (0 when a stop abandoned it).
static bool await_connect(EndpointChannel& channel, net::SocketHandle socket, int32_t& code) {
    const SocketWait wait = wait_socket(socket, WaitDirection::writable, channel.settings.connect_timeout_ms,
                                        channel.owner.running, channel.settings.poll_interval_ms);
    switch (wait.kind) {
        case WaitKind::ready:
            // Writable only means that the connect has ended; the pending error tells how. If that
            // query fails, its own code is taken, so the attempt does not pass as connected.
            if (int32_t failed = net::read_pending_error(socket, code)) code = failed;
            return code == 0;
        case WaitKind::timed_out:
            code = net::kErrorTimedOut;
            return false;
        case WaitKind::stopped:
            code = 0;
            return false;
        case WaitKind::failed:
        default: {
            // Some stacks flag a refused connect as an error condition without
            // writability: the pending error then names the real cause.
            int32_t pending = 0;
            code = net::read_pending_error(socket, pending) == 0 && pending != 0 ? pending : wait.code;
            return false;
        }
    }
}

ConnectResult connect_address(EndpointChannel& channel, const net::SocketAddress& address) {
    int32_t code = 0;
    const net::SocketHandle socket = net::open_tcp_socket(code);
    if (socket == net::kInvalidSocket) return ConnectResult{net::kInvalidSocket, code};
    {
        // Recorded before the connect starts, so that close_current_socket can find the socket
        // while await_connect is still waiting.
        std::lock_guard<std::mutex> lock(channel.socket_mutex);
        channel.current_socket = socket;
    }
    apply_socket_options(channel, socket);
    // Must come before the connect: a blocking one would heed neither connect_timeout_ms nor a
    // stop.
    code = net::set_nonblocking(socket);
    if (code == 0) {
        code = net::connect_socket(socket, address);
        // await_connect replaces the in-progress code with the final one, so the failure path
        // below reports the real cause. After a stop that code is 0, so callers must test the
        // socket, not the code.
        const bool connected =
            code == 0 || (connect_in_progress(code) && await_connect(channel, socket, code));
        if (connected) return ConnectResult{socket, 0};
    }
    close_endpoint_socket(channel, socket);
    return ConnectResult{net::kInvalidSocket, code};
}

SocketWait wait_socket(net::SocketHandle socket, WaitDirection direction, uint32_t timeout_ms,
                       const std::atomic<bool>& running, uint32_t slice_ms) {
    const uint64_t deadline = deadline_after_ms(monotonic_now_ns(), timeout_ms);
    const unsigned awaited = direction == WaitDirection::writable ? net::kPollWritable : net::kPollReadable;
    while (running.load()) {
        const uint64_t now = monotonic_now_ns();
        if (now >= deadline) return SocketWait{WaitKind::timed_out, 0};
        uint64_t slice = (deadline - now) / 1000000u;
        // Whole milliseconds, rounded down but at least 1, since a zero timeout would make the
        // poll return at once: 2.5 ms left polls for 2, 0.4 ms left for 1.
        if (slice < 1) slice = 1;
        if (slice_ms != 0 && slice > slice_ms) slice = slice_ms;
        unsigned revents = 0;
        int32_t error = 0;
        const int rc = net::poll_socket(socket, awaited, static_cast<int>(slice), revents, error);
        if (rc == 0) {
            // The slice ran out: the deadline has passed unless the slice was
            // cut short to look at running.
            if (monotonic_now_ns() + 1000000u > deadline) return SocketWait{WaitKind::timed_out, 0};
            continue;
        }
        if (rc < 0) {
            // Trying again does not lengthen the wait, because the deadline is fixed.
            if (error == net::kErrorInterrupted) continue;
            return SocketWait{WaitKind::failed, error};
        }
        if (revents & net::kPollInvalid) return SocketWait{WaitKind::failed, net::kErrorBadHandle};
        // Tested before the error flags, so data that arrived together with a hang-up can still be
        // read, and a refused connect that is also writable goes on to await_connect's
        // pending-error check.
        if (revents & awaited) return SocketWait{WaitKind::ready, 0};
        if (revents & (net::kPollError | net::kPollHangUp)) {
            // A general code for a bare error or hang-up; await_connect prefers the socket's
            // pending error when there is one.
            return SocketWait{WaitKind::failed, net::kErrorConnectionReset};
        }
    }
    return SocketWait{WaitKind::stopped, 0};
}

void close_endpoint_socket(EndpointChannel& channel, net::SocketHandle socket) {
    std::lock_guard<std::mutex> lock(channel.socket_mutex);
    // Leaves the field alone when it already holds a different socket.
    if (channel.current_socket == socket) channel.current_socket = net::kInvalidSocket;
    if (socket != net::kInvalidSocket) net::close_socket(socket);
}

void close_current_socket(EndpointChannel& channel) {
    std::lock_guard<std::mutex> lock(channel.socket_mutex);
    const net::SocketHandle socket = channel.current_socket;
    // Emptied under the same lock as the close, so a second call finds kInvalidSocket and closes
    // nothing.
    channel.current_socket = net::kInvalidSocket;
    if (socket != net::kInvalidSocket) net::close_socket(socket);
}

}  // namespace ovra
