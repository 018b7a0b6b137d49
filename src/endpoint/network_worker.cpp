// Design notes
// - One worker per endpoint; it is the only writer of connected,
//   connect_attempts, reconnects and the current socket, and the ring's only
//   producer. The stop clears running and then wakes it wherever it blocks:
//   a readiness wait by shutting the current socket down and raising the
//   worker's wake-up channel, which every readiness wait polls beside its
//   socket (a worker without one polls in short slices), a full ring through
//   the ring's wake-up, the backoff wait through the stop signal's.
// - A cycle ended by a stop reports nothing; the stop posts STOPPED itself.
// - A worker that leaves because running is clear ends its ring's receiving
//   itself, as its last step after its final publish, so that a polling read
//   of this endpoint answers STOPPED as soon as this worker is done, not
//   only once the stop has joined the workers before it. The stop's own
//   end_receiving after the join stays as the fallback (a worker that ended
//   by an exception, or whose last step failed).
#include "endpoint/network_worker.h"

#include <exception>
#include <string>

#include "common/format_decimal.h"
#include "common/monotonic_clock.h"
#include "endpoint/backoff.h"
#include "endpoint/endpoint.h"
#include "endpoint/frame_decoder.h"
#include "endpoint/receive_loop.h"
#include "endpoint/socket_steps.h"

namespace ovra {
namespace {

class Worker {
public:
    explicit Worker(EndpointChannel& endpoint)
        : endpoint_(endpoint),
          services_(endpoint.services),
          stats_(endpoint.statistics.connection),
          backoff_(endpoint.settings.reconnect_initial_delay_ms, endpoint.settings.reconnect_max_delay_ms) {}

    void run() {
        while (running()) {
            const uint32_t base_ms = run_cycle();
            if (!running()) break;
            services_.running.wait_for_backoff(
                jittered_delay(endpoint_.jitter_seed, base_ms, endpoint_.settings.reconnect_max_delay_ms));
        }
        stats_.connected.store(0, std::memory_order_relaxed);
    }

private:
    static constexpr uint32_t kStopped = 0xFFFFFFFFu;

    bool running() const { return services_.running.is_set(); }

    void state(int32_t state, int32_t code) {
        services_.events.post_state_event(endpoint_.client_id, state, code);
    }
    void log(int32_t level, std::string text) {
        services_.events.post_log_event(endpoint_.client_id, level, std::move(text));
    }
    std::string endpoint_prefix() const { return "client " + format_decimal(endpoint_.client_id); }
    void set_error_code(int32_t code) { stats_.last_error_code.store(code, std::memory_order_relaxed); }

    // One cycle; returns the base of the backoff wait (or kStopped).
    uint32_t run_cycle() {
        if (count_cycle() != 0) count(stats_.reconnects);
        state(OVRA_STATE_CONNECTING, 0);
        log(OVRA_LOG_INFO,
            "connecting to " + endpoint_.host + ":" + format_decimal(uint32_t{endpoint_.port}));

        const int32_t resolved = resolve_endpoint(endpoint_, addresses_);
        if (resolved != 0) {
            set_error_code(resolved);
            services_.last_error.set_last_error(endpoint_prefix() + " failed to resolve host " +
                                                endpoint_.host + ": " + format_decimal(resolved));
            state(OVRA_STATE_DISCONNECTED, resolved);
            log(OVRA_LOG_WARNING, "host resolution failed, resolver_error=" + format_decimal(resolved));
            return backoff_.after_failure();
        }

        ConnectResult connection{EndpointSocket(), 0};
        for (const net::SocketAddress& address : addresses_) {
            if (!running()) break;
            connection = connect_address(endpoint_, address);
            if (connection.socket.is_open()) break;
        }
        if (!connection.socket.is_open()) {
            if (!running()) return kStopped;
            set_error_code(connection.code);
            state(OVRA_STATE_DISCONNECTED, connection.code);
            log(OVRA_LOG_WARNING, "connect failed, socket_error=" + format_decimal(connection.code));
            return backoff_.after_failure();
        }
        return run_connection(connection.socket);
    }

    uint64_t count_cycle() { return stats_.connect_attempts.fetch_add(1, std::memory_order_relaxed); }

    uint32_t run_connection(EndpointSocket& socket) {
        stats_.connected.store(1, std::memory_order_relaxed);
        set_error_code(0);
        state(OVRA_STATE_CONNECTED, 0);
        log(OVRA_LOG_INFO, "connected");
        const uint64_t connected_ns = monotonic_now_ns();

        const TokenSendResult token = send_token(endpoint_, socket.get());
        if (!token.sent) {
            stats_.connected.store(0, std::memory_order_relaxed);
            if (!running()) {
                socket.close();
                return kStopped;
            }
            set_error_code(token.code);
            log(OVRA_LOG_WARNING, "token send failed, socket_error=" + format_decimal(token.code));
            state(OVRA_STATE_DISCONNECTED, token.code);
            socket.close();
            return backoff_.after_failure();
        }

        const ReceiveOutcome outcome = receive_frames(endpoint_, socket.get());
        const uint64_t ended_ns = monotonic_now_ns();
        stats_.connected.store(0, std::memory_order_relaxed);
        socket.close();
        if (!running()) return kStopped;

        report_end(outcome);
        const uint64_t lasted_ms = (ended_ns - connected_ns) / 1000000u;
        if (outcome.frame_completed && lasted_ms >= endpoint_.settings.stable_connection_ms) {
            return backoff_.after_stable_connection();
        }
        return backoff_.after_failure();
    }

    void report_end(const ReceiveOutcome& outcome) {
        state(OVRA_STATE_DISCONNECTED, outcome.code);
        switch (outcome.kind) {
            case ReceiveKind::protocol_error:
                services_.last_error.set_last_error(endpoint_prefix() +
                                                    " received a payload length greater than " +
                                                    format_decimal(kMaxPayloadBytes));
                log(OVRA_LOG_ERROR, "protocol error: payload length exceeds configured maximum");
                break;
            case ReceiveKind::queue_full:
                services_.last_error.set_last_error(endpoint_prefix() +
                                                    " disconnected because its message queue was full");
                log(OVRA_LOG_WARNING, "message queue full; disconnecting to avoid TCP backpressure");
                break;
            case ReceiveKind::socket_error:
                log(OVRA_LOG_WARNING, "receive failed, socket_error=" + format_decimal(outcome.code));
                break;
            case ReceiveKind::peer_closed:
                log(OVRA_LOG_INFO, "peer closed connection");
                break;
            case ReceiveKind::stopped:
                break;
        }
    }

    EndpointChannel& endpoint_;
    const EndpointServices& services_;
    ConnectionStatistics& stats_;
    BackoffSchedule backoff_;
    SocketAddressList addresses_;
};

// Nothing here needs memory: the text is built inside LastError::set_last_error, which
// keeps the old one if that fails.
void record_failure(EndpointChannel& endpoint, const char* text, const char* detail) noexcept {
    try {
        endpoint.socket.close_current_socket();
        endpoint.socket.close_wake();
    } catch (...) {
        // The socket lock failed; the socket stays registered until destroy.
    }
    endpoint.statistics.connection.connected.store(0, std::memory_order_relaxed);
    endpoint.statistics.connection.last_error_code.store(OVRA_CLIENT_SYSTEM_ERROR, std::memory_order_relaxed);
    endpoint.services.last_error.set_last_error(text, detail);
}

// The worker's last step: nothing more will be published into the ring
// until the next start. The stop repeats it after the join, so a failure
// here costs only promptness.
void end_receiving(EndpointChannel& endpoint) noexcept {
    try {
        endpoint.ring.end_receiving();
    } catch (...) {
        // The ring lock failed; the stop's call after the join ends it.
    }
}

}  // namespace

void run_network_worker(EndpointChannel& endpoint) noexcept {
    try {
        endpoint.socket.open_wake();
        Worker(endpoint).run();
        endpoint.socket.close_wake();
    } catch (const std::exception& failure) {
        record_failure(endpoint, "network worker failed: ", failure.what());
        return;
    } catch (...) {
        record_failure(endpoint, "network worker failed with an unknown exception", "");
        return;
    }
    // Worker::run returns only once it has found running clear.
    end_receiving(endpoint);
}

}  // namespace ovra
