/*
 * Fills the host's statistics record from an endpoint's atomic counters and its ring. Each value
 * is read separately, so the record is not one consistent snapshot if the counters move during the
 * copy.
 */
#include "endpoint/statistics_copy.h"

#include "endpoint/endpoint.h"

namespace ovra {
namespace {
template <typename T>
T load(const std::atomic<T>& value) {
    // Relaxed order is enough for a plain number: the load cannot be torn, but it orders nothing
    // relative to the other counters.
    return value.load(std::memory_order_relaxed);
}
}  // namespace

void copy_statistics(const EndpointChannel& endpoint, ovra_client_stats& out) noexcept {
    const EndpointStatistics& s = endpoint.statistics;
    out.client_id = endpoint.client_id;
    out.connected = load(s.connection.connected);
    out.actual_socket_receive_buffer_bytes = load(s.connection.actual_socket_receive_buffer_bytes);
    out.bytes_received = load(s.receive.bytes_received);
    out.frames_received = load(s.receive.frames_received);
    out.messages_queued = load(s.receive.messages_queued);
    out.messages_delivered = load(s.delivery.messages_delivered);
    out.messages_dropped = load(s.receive.messages_dropped);
    out.queue_full_events = load(s.receive.queue_full_events);
    out.queue_full_wait_ns = load(s.receive.queue_full_wait_ns);
    out.connect_attempts = load(s.connection.connect_attempts);
    out.reconnects = load(s.connection.reconnects);
    out.receive_errors = load(s.receive.receive_errors);
    out.protocol_errors = load(s.receive.protocol_errors);
    out.callback_errors = load(s.delivery.callback_errors);
    // The depth is read after the counters above, so it can disagree with messages_queued minus
    // messages_delivered.
    out.queue_depth_messages = endpoint.ring.depth();
    out.queue_capacity_messages = endpoint.ring.capacity();
    out.last_receive_unix_ns = load(s.receive.last_receive_unix_ns);
    out.last_error_code = load(s.connection.last_error_code);
    out.reserved = 0;
}

}  // namespace ovra
