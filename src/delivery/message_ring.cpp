#include "message_ring.h"

#include <chrono>
#include <mutex>

#include "client.h"
#include "endpoint_channel.h"
#include "monotonic_clock.h"

namespace ovra {
namespace {

constexpr auto kProducerWaitSlice = std::chrono::milliseconds(5);

uint64_t advance(const MessageRing& ring, uint64_t index) {
    const uint64_t next = index + 1;
    return next == ring.slot_count ? 0 : next;
}

// The producer's lock-free attempt; refreshes cached_read_index only when the
// ring looks full.
MessageSlot* try_reserve(MessageRing& ring) {
    const uint64_t write = ring.staged_write_index;
    const uint64_t next = advance(ring, write);
    if (next == ring.cached_read_index) {
        ring.cached_read_index = ring.read_index.load(std::memory_order_acquire);
        if (next == ring.cached_read_index) return nullptr;
    }
    return &ring.slots[write];
}

bool is_running(const EndpointChannel& channel) {
    return channel.owner.running.load();
}

Reservation wait_for_free_slot(EndpointChannel& channel) {
    MessageRing& ring = channel.ring;
    const uint64_t started_ns = monotonic_now_ns();
    MessageSlot* slot = nullptr;
    while (is_running(channel)) {
        slot = try_reserve(ring);
        if (slot != nullptr) break;
        std::unique_lock<std::mutex> lock(channel.ring_mutex);
        ring.producer_sleeping.store(true, std::memory_order_relaxed);
        channel.not_full.wait_for(lock, kProducerWaitSlice, [&channel] {
            return !is_running(channel) || ring_depth(channel) < channel.ring.capacity;
        });
        ring.producer_sleeping.store(false, std::memory_order_relaxed);
    }
    const uint64_t now_ns = monotonic_now_ns();
    count(channel.statistics.receive.queue_full_wait_ns, now_ns > started_ns ? now_ns - started_ns : 0);
    if (!is_running(channel)) return Reservation{ReserveResult::stopped, nullptr};
    return Reservation{ReserveResult::slot_ready, slot};
}

}  // namespace

Reservation reserve_slot(EndpointChannel& channel) {
    MessageSlot* slot = try_reserve(channel.ring);
    if (slot != nullptr) return Reservation{ReserveResult::slot_ready, slot};
    // The consumer may be waiting for what is staged: let it drain, then look
    // again before calling the ring full.
    publish_slots(channel);
    slot = try_reserve(channel.ring);
    if (slot != nullptr) return Reservation{ReserveResult::slot_ready, slot};
    ReceiveStatistics& statistics = channel.statistics.receive;
    count(statistics.queue_full_events);
    switch (channel.settings.queue_full_policy) {
        case OVRA_QUEUE_FULL_DROP:
            return Reservation{ReserveResult::drop_frame, nullptr};
        case OVRA_QUEUE_FULL_DISCONNECT:
            count(statistics.messages_dropped);
            return Reservation{ReserveResult::queue_full, nullptr};
        default:
            return wait_for_free_slot(channel);
    }
}

void stage_slot(EndpointChannel& channel, MessageSlot* slot, uint32_t length) {
    MessageRing& ring = channel.ring;
    slot->length = length;
    ring.staged_write_index = advance(ring, ring.staged_write_index);
}

void publish_slots(EndpointChannel& channel) {
    MessageRing& ring = channel.ring;
    const uint64_t write = ring.write_index.load(std::memory_order_relaxed);
    const uint64_t staged = ring.staged_write_index;
    if (staged == write) return;
    // Sequentially consistent store and load, paired with those of
    // wait_for_message: either the consumer sees the new write_index, or this
    // load sees that it sleeps.
    ring.write_index.store(staged, std::memory_order_seq_cst);
    add_single_writer(channel.statistics.receive.messages_queued,
                      staged > write ? staged - write : staged + ring.slot_count - write);
    if (ring.consumer_sleeping.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(channel.ring_mutex);
        channel.not_empty.notify_one();
    }
}

void commit_slot(EndpointChannel& channel, MessageSlot* slot, uint32_t length) {
    stage_slot(channel, slot, length);
    publish_slots(channel);
}

MessageSlot* front_slot(EndpointChannel& channel) {
    MessageRing& ring = channel.ring;
    const uint64_t read = ring.read_index.load(std::memory_order_relaxed);
    if (read == ring.cached_write_index) {
        ring.cached_write_index = ring.write_index.load(std::memory_order_acquire);
        if (read == ring.cached_write_index) return nullptr;
    }
    return &ring.slots[read];
}

void release_slot(EndpointChannel& channel) {
    MessageRing& ring = channel.ring;
    // The consumer of the moment is the only writer (polling readers take
    // turns under reader_mutex).
    add_single_writer(channel.statistics.delivery.messages_delivered, 1);
    const uint64_t read = ring.read_index.load(std::memory_order_relaxed);
    ring.read_index.store(advance(ring, read), std::memory_order_release);
    // A producer that misses this signal wakes after its 5 ms slice.
    if (ring.producer_sleeping.load(std::memory_order_relaxed)) channel.not_full.notify_one();
}

bool wait_for_message(EndpointChannel& channel, uint32_t timeout_ms) {
    MessageRing& ring = channel.ring;
    const auto ready = [&channel, &ring] {
        return ring.write_index.load(std::memory_order_seq_cst) !=
                   ring.read_index.load(std::memory_order_relaxed) ||
               !is_running(channel);
    };
    std::unique_lock<std::mutex> lock(channel.ring_mutex);
    ring.consumer_sleeping.store(true, std::memory_order_seq_cst);
    if (timeout_ms == kWaitForever) {
        channel.not_empty.wait(lock, ready);
    } else if (timeout_ms != 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        channel.not_empty.wait_until(lock, deadline, ready);
    }
    ring.consumer_sleeping.store(false, std::memory_order_relaxed);
    return ring.write_index.load(std::memory_order_acquire) !=
           ring.read_index.load(std::memory_order_relaxed);
}

uint64_t ring_depth(const EndpointChannel& channel) {
    const MessageRing& ring = channel.ring;
    const uint64_t read = ring.read_index.load(std::memory_order_acquire);
    const uint64_t write = ring.write_index.load(std::memory_order_acquire);
    return write >= read ? write - read : write + ring.slot_count - read;
}

void reset_ring(EndpointChannel& channel) {
    MessageRing& ring = channel.ring;
    const uint64_t depth = ring_depth(channel);
    if (depth != 0) count(channel.statistics.receive.messages_dropped, depth);
    ring.cached_read_index = 0;
    ring.staged_write_index = 0;
    ring.cached_write_index = 0;
    ring.read_index.store(0, std::memory_order_release);
    ring.write_index.store(0, std::memory_order_release);
}

void wake_ring_sleepers(EndpointChannel& channel) {
    std::lock_guard<std::mutex> lock(channel.ring_mutex);
    channel.not_empty.notify_all();
    channel.not_full.notify_all();
}

}  // namespace ovra
