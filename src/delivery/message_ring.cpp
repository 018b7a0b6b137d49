#include "message_ring.h"

#include <chrono>

#include "monotonic_clock.h"

namespace ovra {
namespace {

constexpr auto kProducerWaitSlice = std::chrono::milliseconds(5);

}  // namespace

MessageRing::MessageRing(uint64_t capacity_messages, const StopSignal& running,
                         EndpointStatistics& statistics)
    : slots_(capacity_messages + 1),
      slot_count_(capacity_messages + 1),
      capacity_(capacity_messages),
      running_(&running),
      statistics_(&statistics) {}

// The producer's lock-free attempt; refreshes cached_read_index_ only when the
// ring looks full.
MessageSlot* MessageRing::try_reserve() {
    const uint64_t write = staged_write_index_;
    const uint64_t next = advance(write);
    if (next == cached_read_index_) {
        cached_read_index_ = read_index_.load(std::memory_order_acquire);
        if (next == cached_read_index_) return nullptr;
    }
    return &slots_[write];
}

MessageSlot* MessageRing::reserve() {
    MessageSlot* slot = try_reserve();
    if (slot != nullptr) return slot;
    // The consumer may be waiting for what is staged: let it drain, then look
    // again before calling the ring full.
    publish();
    return try_reserve();
}

MessageSlot* MessageRing::wait_for_free_slot() {
    const uint64_t started_ns = monotonic_now_ns();
    MessageSlot* slot = nullptr;
    while (running_->is_set()) {
        slot = try_reserve();
        if (slot != nullptr) break;
        ScopedLock lock(ring_mutex_);
        producer_sleeping_.store(true, std::memory_order_relaxed);
        const auto deadline = std::chrono::steady_clock::now() + kProducerWaitSlice;
        while (running_->is_set() && depth() >= capacity_) {
            if (!not_full_.wait_until(lock, deadline)) break;
        }
        producer_sleeping_.store(false, std::memory_order_relaxed);
    }
    const uint64_t now_ns = monotonic_now_ns();
    count(statistics_->receive.queue_full_wait_ns, now_ns > started_ns ? now_ns - started_ns : 0);
    if (!running_->is_set()) return nullptr;
    return slot;
}

void MessageRing::stage(MessageSlot* slot, uint32_t length) {
    slot->length = length;
    staged_write_index_ = advance(staged_write_index_);
}

void MessageRing::publish() {
    const uint64_t write = write_index_.load(std::memory_order_relaxed);
    const uint64_t staged = staged_write_index_;
    if (staged == write) return;
    // Sequentially consistent store and load, paired with those of
    // wait_for_message: either the consumer sees the new write_index_, or
    // this load sees that it sleeps.
    write_index_.store(staged, std::memory_order_seq_cst);
    add_single_writer(statistics_->receive.messages_queued,
                      staged > write ? staged - write : staged + slot_count_ - write);
    if (consumer_sleeping_.load(std::memory_order_seq_cst)) {
        ScopedLock lock(ring_mutex_);
        not_empty_.notify_one();
    }
}

MessageSlot* MessageRing::front() {
    const uint64_t read = read_index_.load(std::memory_order_relaxed);
    if (read == cached_write_index_) {
        cached_write_index_ = write_index_.load(std::memory_order_acquire);
        if (read == cached_write_index_) return nullptr;
    }
    return &slots_[read];
}

void MessageRing::release() {
    // The consumer of the moment is the only writer (polling readers take
    // turns under the endpoint's reader lock).
    add_single_writer(statistics_->delivery.messages_delivered, 1);
    const uint64_t read = read_index_.load(std::memory_order_relaxed);
    read_index_.store(advance(read), std::memory_order_release);
    // A producer that misses this signal wakes after its 5 ms slice.
    if (producer_sleeping_.load(std::memory_order_relaxed)) not_full_.notify_one();
}

bool MessageRing::wait_for_message(uint32_t timeout_ms, WaitEnd until) {
    const auto ready = [this, until] {
        return write_index_.load(std::memory_order_seq_cst) != read_index_.load(std::memory_order_relaxed) ||
               (until == WaitEnd::stop ? !running_->is_set() : receiving_ended());
    };
    ScopedLock lock(ring_mutex_);
    consumer_sleeping_.store(true, std::memory_order_seq_cst);
    if (timeout_ms == kWaitForever) {
        while (!ready()) not_empty_.wait(lock);
    } else if (timeout_ms != 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!ready()) {
            if (!not_empty_.wait_until(lock, deadline)) break;
        }
    }
    consumer_sleeping_.store(false, std::memory_order_relaxed);
    return write_index_.load(std::memory_order_acquire) != read_index_.load(std::memory_order_relaxed);
}

uint64_t MessageRing::depth() const {
    const uint64_t read = read_index_.load(std::memory_order_acquire);
    const uint64_t write = write_index_.load(std::memory_order_acquire);
    return write >= read ? write - read : write + slot_count_ - read;
}

void MessageRing::reset() {
    const uint64_t ring_depth = depth();
    if (ring_depth != 0) count(statistics_->receive.messages_dropped, ring_depth);
    cached_read_index_ = 0;
    staged_write_index_ = 0;
    cached_write_index_ = 0;
    read_index_.store(0, std::memory_order_release);
    write_index_.store(0, std::memory_order_release);
}

void MessageRing::wake_sleepers() {
    ScopedLock lock(ring_mutex_);
    not_empty_.notify_all();
    not_full_.notify_all();
}

void MessageRing::end_receiving() {
    ScopedLock lock(ring_mutex_);
    receiving_.store(false, std::memory_order_release);
    not_empty_.notify_all();
}

}  // namespace ovra
