#include "delivery/message_ring.h"

#include <algorithm>
#include <chrono>

#include "common/cpu_relax.h"
#include "common/monotonic_clock.h"

namespace ovra {
namespace {

constexpr auto kProducerWaitSlice = std::chrono::milliseconds(5);

}  // namespace

// One slot more than the capacity stays unused so that full and empty differ. With capacity 4
// there are 5 slots: equal indices mean empty, and a write index one step behind the read index
// means full with 4 messages.
MessageRing::MessageRing(uint64_t capacity_messages, const StopSignal& running,
                         EndpointStatistics& statistics)
    : slots(capacity_messages + 1),
      slot_count(capacity_messages + 1),
      capacity_(capacity_messages),
      running_(&running),
      statistics_(&statistics) {}

// The producer's lock-free attempt; refreshes cached_read_index only when the
// ring looks full.
MessageSlot* MessageRing::try_reserve() {
    return reserve_at(slots.data(), slot_count, read_index, staged_write_index_, cached_read_index);
}

MessageSlot* MessageRing::reserve_slot() {
    MessageSlot* slot = try_reserve();
    if (slot != nullptr) return slot;
    // The consumer may be waiting for what is staged: let it drain, then look
    // again before calling the ring full.
    publish();
    return try_reserve();
}

MessageSlot* MessageRing::wait_for_free_slot() {
    const uint64_t started_ns = monotonic_now_ns();
    const uint64_t budget_ns = producer_spin_.budget_ns();
    if (budget_ns != 0) retest_until_room(started_ns + budget_ns);
    MessageSlot* slot = nullptr;
    while (running_->is_set()) {
        slot = try_reserve();
        if (slot != nullptr) break;
        ScopedLock lock(ring_mutex);
        add_single_writer(producer_sleeps_);
        producer_sleeping_.store(true, std::memory_order_relaxed);
        const auto deadline = std::chrono::steady_clock::now() + kProducerWaitSlice;
        while (running_->is_set() && depth() >= capacity_) {
            if (!not_full.wait_until(lock, deadline)) break;
        }
        producer_sleeping_.store(false, std::memory_order_relaxed);
    }
    const uint64_t now_ns = monotonic_now_ns();
    const uint64_t waited_ns = now_ns > started_ns ? now_ns - started_ns : 0;
    count(statistics_->receive.queue_full_wait_ns, waited_ns);
    if (!running_->is_set()) return nullptr;
    producer_spin_.input_after(waited_ns);
    return slot;
}

void MessageRing::retest_until_room(uint64_t until_ns) {
    add_single_writer(producer_retries_);
    const uint64_t wanted = capacity_ / kRefillShare > 0 ? capacity_ / kRefillShare : 1;
    const uint64_t staged = staged_write_index_;
    while (running_->is_set()) {
        const uint64_t read = read_index.load(std::memory_order_acquire);
        if (capacity_ - slots_between(read, staged, slot_count) >= wanted || monotonic_now_ns() >= until_ns)
            return;
        cpu_relax();
    }
}

void MessageRing::stage(MessageSlot* slot, uint32_t length) {
    slot->length = length;
    // Only this step moves the producer on; reserving twice without staging yields the same slot.
    staged_write_index_ = advance(staged_write_index_);
}

void MessageRing::publish() {
    const uint64_t write = write_index.load(std::memory_order_relaxed);
    const uint64_t staged = staged_write_index_;
    if (staged == write) return;
    // Sequentially consistent store and load, paired with those of
    // wait_for_message: either the consumer sees the new write_index, or
    // this load sees that it sleeps.
    write_index.store(staged, std::memory_order_seq_cst);
    add_single_writer(statistics_->receive.messages_queued, slots_between(write, staged, slot_count));
    if (consumer_sleeping_.load(std::memory_order_seq_cst)) {
        // The consumer holds ring_mutex from its last test until it sleeps:
        // once this thread has had the mutex, the consumer is asleep or past
        // its test. The signal follows the unlock, so the woken consumer
        // does not block on the mutex at once.
        { ScopedLock lock(ring_mutex); }
        not_empty.notify_one();
    }
}

bool MessageRing::wait_for_message(uint32_t timeout_ms, WaitEnd until) {
    const auto ready = [this, until] {
        return write_index.load(std::memory_order_seq_cst) != read_index.load(std::memory_order_relaxed) ||
               wait_ended(until);
    };
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    const bool limited = timeout_ms != kWaitForever;
    const Clock::time_point deadline = started + std::chrono::milliseconds(limited ? timeout_ms : 0);
    if (timeout_ms != 0 && spin_for_message(started, limited ? deadline : Clock::time_point::max(), until)) {
        return true;
    }
    ScopedLock lock(ring_mutex);
    consumer_sleeping_.store(true, std::memory_order_seq_cst);
    if (timeout_ms != 0 && !ready()) {
        add_single_writer(consumer_sleeps_);
        if (!limited) {
            while (!ready()) not_empty.wait(lock);
        } else {
            while (!ready()) {
                if (!not_empty.wait_until(lock, deadline)) break;
            }
        }
    }
    consumer_sleeping_.store(false, std::memory_order_relaxed);
    const bool message =
        write_index.load(std::memory_order_acquire) != read_index.load(std::memory_order_relaxed);
    if (timeout_ms != 0) {
        if (message) {
            const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
            consumer_spin_.input_after(static_cast<uint64_t>(gap.count()));
        } else {
            consumer_spin_.idle();
        }
    }
    return message;
}

bool MessageRing::spin_for_message(std::chrono::steady_clock::time_point started,
                                   std::chrono::steady_clock::time_point deadline, WaitEnd until) {
    const uint64_t budget_ns = consumer_spin_.budget_ns();
    if (budget_ns == 0) return false;
    add_single_writer(consumer_retries_);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point spin_until =
        std::min(deadline, started + std::chrono::nanoseconds(static_cast<int64_t>(budget_ns)));
    const uint64_t read = read_index.load(std::memory_order_relaxed);
    for (;;) {
        if (write_index.load(std::memory_order_acquire) != read) {
            const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
            consumer_spin_.input_after(static_cast<uint64_t>(gap.count()));
            return true;
        }
        // The stop and the end of receiving are answered by the locked
        // test, at once.
        if (wait_ended(until) || Clock::now() >= spin_until) return false;
        cpu_relax();
    }
}

uint64_t MessageRing::depth() const {
    const uint64_t read = read_index.load(std::memory_order_acquire);
    const uint64_t write = write_index.load(std::memory_order_acquire);
    return slots_between(read, write, slot_count);
}

void MessageRing::reset_ring() {
    // Taken before the indices are zeroed, which would hide the messages left over.
    const uint64_t ring_depth = depth();
    if (ring_depth != 0) count(statistics_->receive.messages_dropped, ring_depth);
    cached_read_index = 0;
    staged_write_index_ = 0;
    cached_write_index = 0;
    read_index.store(0, std::memory_order_release);
    write_index.store(0, std::memory_order_release);
}

void MessageRing::wake_sleepers() {
    // running is already clear; passing through ring_mutex puts every
    // sleeper either to sleep or before its next test of it.
    { ScopedLock lock(ring_mutex); }
    not_empty.notify_all();
    not_full.notify_all();
}

void MessageRing::end_receiving() {
    {
        ScopedLock lock(ring_mutex);
        receiving_.store(false, std::memory_order_release);
    }
    not_empty.notify_all();
}

}  // namespace ovra
