#include "endpoint/receive_loop.h"

#include "common/gap_spin.h"
#include "common/monotonic_clock.h"
#include "endpoint/endpoint.h"
#include "endpoint/frame_decoder.h"
#include "endpoint/ring_sink.h"
#include "endpoint/socket_steps.h"

namespace ovra {
namespace {

bool would_block(int32_t code) {
    return code == net::kErrorWouldBlock || code == net::kErrorInProgress || code == net::kErrorAlready;
}

// A receive or readiness failure. When the client is stopping it is the
// stop's own shutdown at work (a shut-down socket may fail its receive, and
// Windows resets a connection that receives data after the shutdown): the
// connection then ends as stopped, and nothing is counted or recorded.
ReceiveOutcome socket_failure(EndpointChannel& endpoint, int32_t code, bool frame_completed) {
    if (!endpoint.services.running.is_set()) {
        return ReceiveOutcome{ReceiveKind::stopped, OVRA_CLIENT_STOPPED, frame_completed};
    }
    count(endpoint.statistics.receive.receive_errors);
    // Stored here because the worker's report_end only posts the code as an event.
    endpoint.statistics.connection.last_error_code.store(code, std::memory_order_relaxed);
    return ReceiveOutcome{ReceiveKind::socket_error, code, frame_completed};
}

}  // namespace

TokenSendResult send_token(EndpointChannel& endpoint, net::SocketHandle socket) {
    const StopSignal& running = endpoint.services.running;
    // Taken once before the loop, so partial sends share one limit instead of each starting a new
    // one.
    const uint64_t deadline = deadline_after_ms(monotonic_now_ns(), endpoint.settings.token_send_timeout_ms);
    const uint8_t* token = endpoint.token.data();
    const std::size_t length = endpoint.token.size();
    std::size_t sent = 0;
    while (running.is_set() && sent < length) {
        int32_t error = 0;
        const long result = net::send_bytes(socket, token + sent, length - sent, error);
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            continue;
        }
        if (result == 0) return TokenSendResult{false, 0};
        if (error == net::kErrorInterrupted) continue;
        if (!would_block(error)) return TokenSendResult{false, error};
        const uint64_t now = monotonic_now_ns();
        if (now >= deadline) return TokenSendResult{false, net::kErrorTimedOut};
        uint64_t remaining_ms = (deadline - now) / 1000000u;
        // The division rounds down: 400000 ns left would give 0 ms, so the wait is raised to 1 ms
        // while the deadline is still ahead.
        if (remaining_ms < 1) remaining_ms = 1;
        const SocketWait wait = wait_socket(socket, WaitDirection::writable,
                                            static_cast<uint32_t>(remaining_ms), stop_watch(endpoint));
        switch (wait.kind) {
            case WaitKind::ready:
                break;
            case WaitKind::timed_out:
                return TokenSendResult{false, net::kErrorTimedOut};
            case WaitKind::stopped:
                return TokenSendResult{false, 0};
            case WaitKind::failed:
                return TokenSendResult{false, wait.code};
        }
    }
    // Decided by the bytes, not by running: a stop that comes after the last byte still counts as
    // sent, and an empty token succeeds without a send.
    return sent == length ? TokenSendResult{true, 0} : TokenSendResult{false, 0};
}

ReceiveOutcome receive_frames(EndpointChannel& endpoint, net::SocketHandle socket) {
    const StopSignal& running = endpoint.services.running;
    ReceiveStatistics& statistics = endpoint.statistics.receive;
    uint8_t* buffer = endpoint.receive_buffer.data();
    const std::size_t capacity = endpoint.receive_buffer.size();
    RingSink sink(endpoint.ring, endpoint.settings.queue_full_policy, statistics);
    FrameDecoder<RingSink> decoder(sink, statistics);
    GapSpin spin;
    // When the socket last ran dry (0: it has not since the last bytes), and
    // until when the receive is re-tried before the worker polls.
    uint64_t dry_since_ns = 0;
    uint64_t retry_until_ns = 0;
    while (running.is_set()) {
        int32_t error = 0;
        const long received = net::receive_bytes(socket, buffer, capacity, error);
        if (received > 0) {
            if (dry_since_ns != 0) {
                spin.input_after(monotonic_now_ns() - dry_since_ns);
                dry_since_ns = 0;
            }
            // Only this thread writes bytes_received: a plain load and store.
            add_single_writer(statistics.bytes_received, static_cast<uint64_t>(received));
            statistics.last_receive_unix_ns.store(wall_clock_unix_ns(), std::memory_order_relaxed);
            switch (decoder.decode(buffer, static_cast<std::size_t>(received))) {
                case DecodeStep::need_more:
                    continue;
                case DecodeStep::protocol_error:
                    return ReceiveOutcome{ReceiveKind::protocol_error, OVRA_CLIENT_PROTOCOL_ERROR,
                                          decoder.frame_completed()};
                case DecodeStep::queue_full:
                    return ReceiveOutcome{ReceiveKind::queue_full, OVRA_CLIENT_QUEUE_FULL,
                                          decoder.frame_completed()};
                case DecodeStep::stopped:
                    return ReceiveOutcome{ReceiveKind::stopped, OVRA_CLIENT_STOPPED,
                                          decoder.frame_completed()};
            }
        }
        if (received == 0) return ReceiveOutcome{ReceiveKind::peer_closed, 0, decoder.frame_completed()};
        if (error == net::kErrorInterrupted) continue;
        if (!would_block(error)) return socket_failure(endpoint, error, decoder.frame_completed());
        const uint64_t now_ns = monotonic_now_ns();
        if (dry_since_ns == 0) {
            dry_since_ns = now_ns;
            retry_until_ns = now_ns + spin.budget_ns();
        }
        // While frames have been coming back to back, the next chunk is
        // likely within the re-try time: no poll, no wake-up.
        if (now_ns < retry_until_ns) continue;
        const SocketWait wait = wait_socket(socket, WaitDirection::readable,
                                            endpoint.settings.poll_interval_ms, stop_watch(endpoint));
        if (wait.kind == WaitKind::stopped) {
            return ReceiveOutcome{ReceiveKind::stopped, OVRA_CLIENT_STOPPED, decoder.frame_completed()};
        }
        if (wait.kind == WaitKind::failed)
            return socket_failure(endpoint, wait.code, decoder.frame_completed());
        if (wait.kind == WaitKind::timed_out) {
            spin.idle();
            dry_since_ns = 0;
        }
    }
    return ReceiveOutcome{ReceiveKind::stopped, OVRA_CLIENT_STOPPED, decoder.frame_completed()};
}

}  // namespace ovra
