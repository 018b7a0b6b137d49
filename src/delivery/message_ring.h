// The single-producer single-consumer ring that carries one endpoint's
// messages from its network worker to the host.
//
// Design notes
// - Producer: the endpoint's network worker (reserve_slot, wait_for_free_slot,
//   stage, publish). Consumer: one polling reader at a time under the
//   endpoint's reader lock, or the message callback dispatcher (front_slot,
//   release_slot, wait_for_message).
// - Each index is stored only by its own side with release ordering and loaded
//   by the other side with acquire ordering; the cached copies are private to
//   their side. Slot contents travel with those release/acquire pairs.
// - The producer may stage messages (stage: the slot is filled and
//   staged_write_index_, private to the producer, moves on) and publish them
//   together (publish: one store of write_index, one update of
//   messages_queued, at most one signal). The frame decoder publishes once per
//   received chunk, before the worker goes back to the socket, and reserve_slot
//   publishes before it reports a full ring, so the consumer never waits for
//   a message that the producer holds back.
// - Sleeping uses ring_mutex and the two condition variables; the common
//   paths take no lock. A consumer about to sleep sets consumer_sleeping_ and
//   then re-tests the ring under ring_mutex; every publication stores
//   write_index and then reads consumer_sleeping_, all four accesses
//   sequentially consistent. So either the consumer sees the new index, or
//   the producer sees the flag. The consumer holds ring_mutex from its test
//   until it sleeps, so a producer that sees the flag takes and drops
//   ring_mutex (after which the consumer is asleep or past its test) and
//   then signals: no wake-up is lost even for a wait without a time limit,
//   and the woken consumer finds the mutex free. The stop clears the running
//   flag first, passes through ring_mutex and then broadcasts
//   (wake_sleepers).
// - A polling read waits for the end of receiving rather than for the stop:
//   the producer, as its last step once running is clear, clears receiving_
//   under ring_mutex and broadcasts after the unlock (the stop does the same
//   again once it has joined the producer), and the consumer tests it under
//   ring_mutex before it sleeps, as it tests running. Its STOPPED thus comes only when the
//   producer can add nothing more.
// - Before it sleeps, a consumer re-tests the ring for a short while when
//   messages have just been coming close together (common/gap_spin.h): it
//   loads write_index like front_slot and sets no flag, so a producer pays
//   nothing for it, and it sleeps as before once the re-trying is over. A
//   wait that runs out without a message makes the next waits sleep at
//   once, so an idle ring never spins. The re-trying ends early at the stop
//   or the end of receiving, and never outlasts the wait's time limit.
// - The producer's waits on a full ring are 5 ms slices, so a missed
//   not_full signal only delays it; producer_sleeping_ spares the release path
//   a signal when nobody waits.
// - A producer that finds the ring full while its recent waits for room have
//   been short (a consumer that keeps up, only a little slower) re-tests the
//   ring until a sixteenth of it is free before it goes on, for at most
//   GapSpin's budget, and sleeps as above only if no slot is free by then.
//   Going on at the first free slot would find the ring full again a slot
//   later, and both sides would fetch each other's index line for every
//   message; a sleep would cost a wake-up per slot. Long waits (a slow
//   consumer) make the next ones sleep at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/aligned_buffer.h"
#include "common/aligned_memory.h"
#include "common/gap_spin.h"
#include "common/mutex.h"
#include "common/prefetch_line.h"
#include "common/stop_signal.h"
#include "delivery/endpoint_statistics.h"

namespace ovra {

struct MessageSlot {
    uint32_t length;
    uint8_t payload[1020];
};
static_assert(sizeof(MessageSlot) == 1024, "a slot is exactly 1024 bytes");

class alignas(kCacheLineBytes) MessageRing {
public:
    // capacity_messages messages; the ring tests `running` in its waits and
    // counts into `statistics` (queued, delivered, dropped by a reset, time
    // waited for a free slot).
    MessageRing(uint64_t capacity_messages, const StopSignal& running, EndpointStatistics& statistics);
    MessageRing(const MessageRing&) = delete;
    MessageRing& operator=(const MessageRing&) = delete;

    uint64_t capacity() const noexcept { return capacity_; }

    // Producer side: network worker thread only.
    // The slot for the next message, or null when the ring is full; publishes
    // what is staged before it calls the ring full.
    MessageSlot* reserve_slot();
    // Waits until a slot is free (first by re-testing, for a run of free
    // slots, when the last waits were short; then sleeping in 5 ms slices);
    // null when running is clear. Adds the time spent to queue_full_wait_ns.
    MessageSlot* wait_for_free_slot();
    // Stores the length and stages the reserved slot; the consumer sees it
    // after the next publish.
    void stage(MessageSlot* slot, uint32_t length);
    // Makes every staged message visible, counts them in messages_queued and
    // wakes a sleeping consumer. Does nothing when nothing is staged.
    void publish();

    // A run of messages staged from a copy of the producer's state, which
    // the compiler can keep in registers: in the ring itself that state
    // would be stored and loaded again around every payload copy, as a
    // store through a byte pointer may alias it. Those stores share the
    // store buffer with the slots' own, which wait for their lines from the
    // consumer's core; fewer of them let more messages be on their way at
    // once. Producer only: begin_run, then reserve and stage, then end_run,
    // and no other producer call in between.
    class StagingRun {
    public:
        // Room for the next message, or null when the ring looks full
        // (reserve_slot then decides what to do).
        uint8_t* reserve() {
            slot_ = reserve_at(slots_, slot_count_, *read_index_, staged_, cached_read_);
            return slot_ != nullptr ? slot_->payload : nullptr;
        }
        // Like MessageRing::stage for the slot that reserve gave last.
        void stage(uint32_t length) {
            slot_->length = length;
            staged_ = next_index(staged_, slot_count_);
        }

    private:
        friend class MessageRing;
        StagingRun(MessageSlot* slots, uint64_t slot_count, const std::atomic<uint64_t>* read_index,
                   uint64_t staged, uint64_t cached_read)
            : slots_(slots),
              slot_count_(slot_count),
              read_index_(read_index),
              staged_(staged),
              cached_read_(cached_read) {}
        MessageSlot* const slots_;
        const uint64_t slot_count_;
        const std::atomic<uint64_t>* const read_index_;
        uint64_t staged_;
        uint64_t cached_read_;
        MessageSlot* slot_ = nullptr;
    };
    StagingRun begin_run() const {
        return StagingRun(slots.data(), slot_count, &read_index, staged_write_index_, cached_read_index);
    }
    void end_run(const StagingRun& run) {
        staged_write_index_ = run.staged_;
        cached_read_index = run.cached_read_;
    }

    // Consumer side: the consumer of the moment only. Inline, as a polling
    // read of a queued message is little more than these two.
    MessageSlot* front_slot() {
        const uint64_t read = read_index.load(std::memory_order_relaxed);
        if (read == cached_write_index) {
            cached_write_index = write_index.load(std::memory_order_acquire);
            if (read == cached_write_index) return nullptr;
        }
        return &slots[read];
    }
    // Asks for the slot kPrefetchSlots ahead of the front, once published
    // (see prefetch_published_slot); for a consumer that spends a while on
    // each message, such as the callback dispatcher.
    void prefetch_ahead() const { prefetch_published_slot(read_index.load(std::memory_order_relaxed)); }
    void release_slot() {
        // The consumer of the moment is the only writer (polling readers
        // take turns under the endpoint's reader lock).
        add_single_writer(statistics_->delivery.messages_delivered, 1);
        const uint64_t read = read_index.load(std::memory_order_relaxed);
        read_index.store(advance(read), std::memory_order_release);
        // A producer that misses this signal wakes after its 5 ms slice.
        if (producer_sleeping_.load(std::memory_order_relaxed)) not_full.notify_one();
    }
    // What ends a wait besides a message: the stop (running clear), or the
    // end of receiving (running clear and the producer joined), after which
    // no message can arrive until the next start.
    enum class WaitEnd { stop, end_of_receiving };
    // Sleeps until the ring is not empty or `until` holds, for at most
    // timeout_ms (kWaitForever: no limit; 0: not at all), after re-testing
    // the ring for a short while when messages have just come close
    // together. Returns true when the ring is not empty.
    static constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
    bool wait_for_message(uint32_t timeout_ms, WaitEnd until = WaitEnd::stop);
    // Any thread: true once running is clear and the producer has ended
    // receiving (or been joined). A consumer that sees it and then finds the
    // ring empty knows that nothing more will come.
    bool receiving_ended() const noexcept {
        return !receiving_.load(std::memory_order_acquire) && !running_->is_set();
    }

    // Any thread: a snapshot of the depth (loads read_index, then
    // write_index).
    uint64_t depth() const;

    // Any thread: whether the consumer is asleep in wait_for_message right
    // now (not while it re-tests the ring before it sleeps).
    bool consumer_sleeping() const noexcept { return consumer_sleeping_.load(); }
    // Any thread: how many waits have re-tested the ring before they slept
    // or returned, and how many have slept at all, since the ring was made.
    uint64_t consumer_retries() const noexcept { return consumer_retries_.load(std::memory_order_relaxed); }
    uint64_t consumer_sleeps() const noexcept { return consumer_sleeps_.load(std::memory_order_relaxed); }
    // Any thread: the same for the producer's waits for a free slot.
    uint64_t producer_retries() const noexcept { return producer_retries_.load(std::memory_order_relaxed); }
    uint64_t producer_sleeps() const noexcept { return producer_sleeps_.load(std::memory_order_relaxed); }

    // Start only, with no producer or consumer running: the messages left
    // count as dropped.
    void reset_ring();
    // Start, before the producer is started: messages may arrive from now on
    // until end_receiving.
    void begin_receiving() noexcept { receiving_.store(true, std::memory_order_release); }
    // The producer, as its last step once running is clear, and the stop
    // again once it has joined the producer: clears receiving under
    // ring_mutex and wakes a consumer that waits for the end of receiving.
    void end_receiving();

    // The stop: wakes both sides so that they re-test running.
    void wake_sleepers();

private:
    MessageSlot* try_reserve();
    // The producer's re-testing of a full ring, until a run of free slots
    // (kRefillShare of the capacity) is there, `until_ns` passes or running
    // is clear.
    void retest_until_room(uint64_t until_ns);
    static constexpr uint64_t kRefillShare = 16;
    bool wait_ended(WaitEnd until) const noexcept {
        return until == WaitEnd::stop ? !running_->is_set() : receiving_ended();
    }
    // The consumer's re-testing before it sleeps, until `deadline` at the
    // latest; true when a message came.
    bool spin_for_message(std::chrono::steady_clock::time_point started,
                          std::chrono::steady_clock::time_point deadline, WaitEnd until);
    // Index arithmetic on a ring of `count` slots.
    static uint64_t next_index(uint64_t index, uint64_t count) { return index + 1 == count ? 0 : index + 1; }
    // How many slots lie from `from` up to (not including) `to`.
    static uint64_t slots_between(uint64_t from, uint64_t to, uint64_t count) {
        return to >= from ? to - from : to + count - from;
    }
    uint64_t advance(uint64_t index) const { return next_index(index, slot_count); }
    // The producer's lock-free step for the slot at `staged`, with its
    // cached copy of read_index, which it refreshes only when the ring looks
    // full; null when the ring is full. For try_reserve and StagingRun.
    static MessageSlot* reserve_at(MessageSlot* slots, uint64_t count,
                                   const std::atomic<uint64_t>& read_index, uint64_t staged,
                                   uint64_t& cached_read) {
        const uint64_t next = next_index(staged, count);
        if (next == cached_read) {
            cached_read = read_index.load(std::memory_order_acquire);
            if (next == cached_read) return nullptr;
        }
        return slots + staged;
    }
    // Each message is a slot of its own, a line that the producer wrote on
    // another core: a consumer that loads it only when it gets to it waits
    // for that transfer every message. So the consumer asks for the first
    // two lines of the slot kPrefetchSlots ahead, once it is published.
    static constexpr uint64_t kPrefetchSlots = 4;
    // Until that slot is published it asks for the one at hand instead: the
    // producer may be writing the slot ahead, and a copy of it here would
    // cost the producer an invalidation.
    void prefetch_published_slot(uint64_t read) const {
        const uint64_t published = slots_between(read, cached_write_index, slot_count);
        uint64_t ahead = read + kPrefetchSlots;
        if (ahead >= slot_count) ahead -= slot_count;
        const uint64_t wanted = published > kPrefetchSlots ? ahead : read;
        const char* line = reinterpret_cast<const char*>(slots.data() + wanted);
        prefetch_line_for_reading(line);
        prefetch_line_for_reading(line + kCacheLineBytes);
    }

    // Stored by the consumer (release), loaded by the producer (acquire).
    alignas(kCacheLineBytes) std::atomic<uint64_t> read_index{0};
    // Stored by the producer (release; seq_cst when publishing), loaded by
    // the consumer (acquire; seq_cst before it sleeps).
    alignas(kCacheLineBytes) std::atomic<uint64_t> write_index{0};
    // Producer only.
    alignas(kCacheLineBytes) uint64_t cached_read_index = 0;
    // Producer only: the slot the next message goes into; runs ahead of
    // write_index by the staged, not yet published messages.
    uint64_t staged_write_index_ = 0;
    // Producer only: how long wait_for_free_slot re-tests the ring.
    GapSpin producer_spin_;
    // Consumer only.
    alignas(kCacheLineBytes) uint64_t cached_write_index = 0;
    AlignedBuffer<MessageSlot> slots;  // set once
    const uint64_t slot_count;         // set once: capacity + 1
    const uint64_t capacity_;          // set once
    const StopSignal* running_;        // set once
    EndpointStatistics* statistics_;   // set once
    // The consumer of the moment only (the polling readers take turns under
    // the endpoint's reader lock): how long wait_for_message re-tests the
    // ring before it sleeps.
    GapSpin consumer_spin_;

    // Sleep flags, rarely written, on a line of their own.
    // consumer_sleeping_: stored by the consumer around its sleep on
    // not_empty, loaded by the producer after each publish (seq_cst, see
    // above).
    alignas(kCacheLineBytes) std::atomic<bool> consumer_sleeping_{false};
    // producer_sleeping_: stored by the producer around its sleep on
    // not_full, loaded by the consumer after each release.
    std::atomic<bool> producer_sleeping_{false};
    // receiving_: set by the start (begin_receiving) before the producer
    // starts, cleared (end_receiving, under ring_mutex) by the producer after
    // its last publish and by the stop after the producer has been joined, so
    // that its clearing, stored with release ordering, comes after every
    // message the producer published; loaded with acquire ordering by the
    // consumer (receiving_ended).
    std::atomic<bool> receiving_{false};
    // Guards no data: both sides sleep and are signalled under it. Taken
    // after the endpoint's reader lock by a polling read that waits. On a
    // line of its own with the condition variables: locking and waiting
    // write them, while the sleep flags above are read on every publish and
    // release.
    alignas(kCacheLineBytes) Mutex ring_mutex;
    CondVar not_empty;
    CondVar not_full;
    // consumer_retries_, consumer_sleeps_: the waits that re-tested the ring
    // and those that slept; stored by the consumer of the moment (relaxed;
    // consumers take turns under the reader lock, sleepers under ring_mutex
    // too), loaded by anyone. Here rather than beside the sleep flags,
    // which the producer reads on every publish: a waiting consumer writes
    // this line anyway.
    std::atomic<uint64_t> consumer_retries_{0};
    std::atomic<uint64_t> consumer_sleeps_{0};
    // producer_retries_, producer_sleeps_: the producer's waits for a free
    // slot that re-tested the ring and those that slept; stored by the
    // producer (relaxed), loaded by anyone. Beside the consumer's: a
    // producer that sleeps writes this line's mutex anyway.
    std::atomic<uint64_t> producer_retries_{0};
    std::atomic<uint64_t> producer_sleeps_{0};

    friend struct MessageRingLayout;
};

// The cache-line layout of the ring, checked where the private members can
// be named.
struct MessageRingLayout {
    static_assert(alignof(MessageRing) == kCacheLineBytes, "the ring is cache-line aligned");
    static_assert(offsetof(MessageRing, read_index) == 0 * kCacheLineBytes &&
                      offsetof(MessageRing, write_index) == 1 * kCacheLineBytes &&
                      offsetof(MessageRing, cached_read_index) == 2 * kCacheLineBytes &&
                      offsetof(MessageRing, cached_write_index) == 3 * kCacheLineBytes,
                  "each ring index begins its own cache line, in order");
    static_assert(offsetof(MessageRing, running_) < 4 * kCacheLineBytes &&
                      offsetof(MessageRing, statistics_) < 4 * kCacheLineBytes &&
                      offsetof(MessageRing, consumer_spin_) + sizeof(GapSpin) <= 4 * kCacheLineBytes,
                  "slots, slot count, capacity, the two pointers and the consumer's re-try "
                  "state share the line of cached_write_index");
    static_assert(offsetof(MessageRing, producer_spin_) + sizeof(GapSpin) <= 3 * kCacheLineBytes,
                  "the producer's re-try state shares the line of cached_read_index");
    static_assert(offsetof(MessageRing, consumer_sleeping_) == 4 * kCacheLineBytes,
                  "the sleep flags share no line with the indices");
};

}  // namespace ovra
