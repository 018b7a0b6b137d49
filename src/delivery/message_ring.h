// The single-producer single-consumer ring that carries one endpoint's
// messages from its network worker to the host.
//
// Design notes
// - Producer: the endpoint's network worker (reserve_slot, commit_slot).
//   Consumer: one polling reader at a time under reader_mutex, or the
//   message callback dispatcher (front_slot, release_slot, wait_for_message).
// - Each index is stored only by its own side with release ordering and loaded
//   by the other side with acquire ordering; the cached copies are private to
//   their side. Slot contents travel with those release/acquire pairs.
// - The producer may stage messages (stage_slot: the slot is filled and
//   staged_write_index, private to the producer, moves on) and publish them
//   together (publish_slots: one store of write_index, one update of
//   messages_queued, at most one signal). The frame decoder publishes once per
//   received chunk, before the worker goes back to the socket, and
//   reserve_slot publishes before it reports or waits on a full ring, so the
//   consumer never waits for a message that the producer holds back.
//   commit_slot stages and publishes at once.
// - Sleeping uses ring_mutex and the two condition variables; the common
//   paths take no lock. A consumer about to sleep sets consumer_sleeping and
//   then re-tests the ring under ring_mutex; every publication stores
//   write_index and then reads consumer_sleeping, all four accesses
//   sequentially consistent. So either the
//   consumer sees the new index, or the producer sees the flag and signals
//   under ring_mutex, which the consumer holds from its test until it sleeps:
//   no wake-up is lost even for a wait without a time limit. The stop clears
//   running first and then broadcasts under ring_mutex.
// - The producer's waits on a full ring are 5 ms slices, so a missed
//   not_full signal only delays it; producer_sleeping spares the release path
//   a signal when nobody waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "aligned_buffer.h"
#include "aligned_memory.h"

namespace ovra {

class EndpointChannel;

struct MessageSlot {
    uint32_t length;
    uint8_t payload[1020];
};
static_assert(sizeof(MessageSlot) == 1024, "a slot is exactly 1024 bytes");

enum class ReserveResult { slot_ready, drop_frame, queue_full, stopped };

struct Reservation {
    ReserveResult result;
    MessageSlot* slot;  // set for slot_ready only
};

struct MessageRing {
    explicit MessageRing(uint64_t capacity_messages)
        : slots(capacity_messages + 1), slot_count(capacity_messages + 1), capacity(capacity_messages) {}

    // Stored by the consumer (release), loaded by the producer (acquire).
    alignas(kCacheLineBytes) std::atomic<uint64_t> read_index{0};
    // Stored by the producer (release; seq_cst when publishing), loaded by
    // the consumer (acquire; seq_cst before it sleeps).
    alignas(kCacheLineBytes) std::atomic<uint64_t> write_index{0};
    // Producer only.
    alignas(kCacheLineBytes) uint64_t cached_read_index = 0;
    // Producer only: the slot the next message goes into; runs ahead of
    // write_index by the staged, not yet published messages.
    uint64_t staged_write_index = 0;
    // Consumer only.
    alignas(kCacheLineBytes) uint64_t cached_write_index = 0;
    AlignedBuffer<MessageSlot> slots;  // set once
    const uint64_t slot_count;         // set once: capacity + 1
    const uint64_t capacity;           // set once

    // Sleep flags, rarely written, on a line of their own.
    // consumer_sleeping: stored by the consumer around its sleep on not_empty,
    // loaded by the producer after each commit (seq_cst, see above).
    alignas(kCacheLineBytes) std::atomic<bool> consumer_sleeping{false};
    // producer_sleeping: stored by the producer around its sleep on not_full,
    // loaded by the consumer after each release.
    std::atomic<bool> producer_sleeping{false};
};

static_assert(alignof(MessageRing) == kCacheLineBytes, "the ring is cache-line aligned");
static_assert(offsetof(MessageRing, read_index) == 0 * kCacheLineBytes &&
                  offsetof(MessageRing, write_index) == 1 * kCacheLineBytes &&
                  offsetof(MessageRing, cached_read_index) == 2 * kCacheLineBytes &&
                  offsetof(MessageRing, cached_write_index) == 3 * kCacheLineBytes,
              "each ring index begins its own cache line, in order");
static_assert(offsetof(MessageRing, capacity) < 4 * kCacheLineBytes,
              "slots, slot_count and capacity share the line of cached_write_index");
static_assert(offsetof(MessageRing, consumer_sleeping) == 4 * kCacheLineBytes,
              "the sleep flags share no line with the indices");

// Producer side: network worker thread only.
// The slot for the next message; on a full ring it publishes what is staged
// first, then applies the full-queue policy.
Reservation reserve_slot(EndpointChannel& channel);
// Stores the length and stages the reserved slot; the consumer sees it after
// the next publish_slots.
void stage_slot(EndpointChannel& channel, MessageSlot* slot, uint32_t length);
// Makes every staged message visible, counts them in messages_queued and
// wakes a sleeping consumer. Does nothing when nothing is staged.
void publish_slots(EndpointChannel& channel);
// stage_slot and publish_slots in one.
void commit_slot(EndpointChannel& channel, MessageSlot* slot, uint32_t length);

// Consumer side: the consumer of the moment only.
MessageSlot* front_slot(EndpointChannel& channel);
void release_slot(EndpointChannel& channel);
// Sleeps until the ring is not empty or running is clear, for at most
// timeout_ms (kWaitForever: no limit). Returns true when the ring is not empty.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
bool wait_for_message(EndpointChannel& channel, uint32_t timeout_ms);

// Any thread: a snapshot of the depth (loads read_index, then write_index).
uint64_t ring_depth(const EndpointChannel& channel);

// ovra_client_start only, with no producer or consumer running.
void reset_ring(EndpointChannel& channel);

// The stop: wakes both sides so that they re-test running.
void wake_ring_sleepers(EndpointChannel& channel);

}  // namespace ovra
