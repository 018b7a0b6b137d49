/*
 * ovra_relay: the .NET package's message relay. A runtime pays a high price
 * for every call from native code into managed code (about 200 ns under
 * Mono), so the .NET binding does not hand its OnMessage delegate to the
 * library. It hands the library the relay's on_message instead, which copies
 * each message into a per-endpoint ring of records in native memory; one
 * managed thread per endpoint reads the records in place through the view
 * (ovra_relay_get_view) and calls the delegate, without crossing into native
 * code while records are waiting.
 *
 * One producer per endpoint (the library's message callback dispatcher,
 * inside the relay's on_message) and one consumer (the managed reader). The
 * producer writes a record, then publishes write_position; the consumer
 * reads records up to write_position, then publishes read_position and
 * handled. A record is a 4-byte length and the payload, padded to 8 bytes;
 * it never wraps: where it would, the producer writes OVRA_RELAY_WRAP and
 * goes on at offset 0.
 *
 * A full ring makes the producer wait (so the library's queue fills and its
 * full policy applies, as with a slow on_message), unless the relay is
 * closed: then the message is dropped and counted. An empty ring makes the
 * consumer wait in ovra_relay_wait.
 */
#define _GNU_SOURCE

#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ovra_relay.h"

#include "claim_line.h"
#include "ovra_tcp_client.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

#define OVRA_RELAY_MAX_ENDPOINTS 3u
#define OVRA_RELAY_CACHE_LINE 64
/* The producer's longest sleep on a full ring: a wake-up it misses costs no more. */
#define OVRA_RELAY_PRODUCER_SLICE_MS 1u
/* How far ahead of its writes the producer claims cache lines. */
#define OVRA_RELAY_PREFETCH_BYTES 1024u
/* Rounds the producer spins on a full ring before it sleeps. */
#define OVRA_RELAY_PRODUCER_SPINS 2000

#if defined(_WIN32)
typedef SRWLOCK relay_mutex;
typedef CONDITION_VARIABLE relay_condition;
#else
typedef pthread_mutex_t relay_mutex;
typedef pthread_cond_t relay_condition;
#endif

typedef struct relay_channel {
    /* The producer's line: written only by the producer. */
    _Alignas(OVRA_RELAY_CACHE_LINE) _Atomic uint64_t write_position;
    _Atomic uint64_t relayed; /* records written, read by ovra_relay_counts */
    _Atomic uint64_t dropped; /* messages dropped while closed and full */
    uint64_t seen_read;       /* the producer's last look at read_position */
    uint64_t seen_handled;    /* and at handled */
    uint64_t claimed;         /* the write position up to which lines are prefetched */
    /* The consumer's line: written only by the consumer (and by reset, when neither runs). */
    _Alignas(OVRA_RELAY_CACHE_LINE) _Atomic uint64_t read_position;
    _Atomic uint64_t handled;
    /* The sleepers' flags: each set by its sleeper under mutex, with a full fence before it looks again. */
    _Alignas(OVRA_RELAY_CACHE_LINE) _Atomic int32_t producer_waiting;
    _Atomic int32_t consumer_waiting;
    /* mutex guards the sleeps; room and data are its conditions. */
    relay_mutex mutex;
    relay_condition room;
    relay_condition data;
    uint32_t client_id;
    uint8_t* records;
} relay_channel;

struct ovra_relay {
    uint32_t endpoint_count;
    uint32_t capacity_bytes;
    uint32_t capacity_messages;
    /* 1 when the process-wide fence works (see publish), set once by create. */
    int32_t asymmetric;
    /* Set by ovra_relay_set_closed; read by both sides. */
    _Atomic int32_t closed;
    relay_channel channels[OVRA_RELAY_MAX_ENDPOINTS];
};

static uint32_t record_bytes(uint32_t length) {
    return (4u + length + 7u) & ~7u;
}

#if defined(_WIN32)
static int mutex_init(relay_mutex* mutex) {
    InitializeSRWLock(mutex);
    return 1;
}
static void mutex_free(relay_mutex* mutex) {
    (void)mutex;
}
static void mutex_lock(relay_mutex* mutex) {
    AcquireSRWLockExclusive(mutex);
}
static void mutex_unlock(relay_mutex* mutex) {
    ReleaseSRWLockExclusive(mutex);
}
static int condition_init(relay_condition* condition) {
    InitializeConditionVariable(condition);
    return 1;
}
static void condition_free(relay_condition* condition) {
    (void)condition;
}
static void condition_wait(relay_condition* condition, relay_mutex* mutex, uint32_t timeout_ms) {
    SleepConditionVariableSRW(condition, mutex, timeout_ms, 0);
}
static void condition_wake(relay_condition* condition) {
    WakeAllConditionVariable(condition);
}
#else
static int mutex_init(relay_mutex* mutex) {
    return pthread_mutex_init(mutex, NULL) == 0;
}
static void mutex_free(relay_mutex* mutex) {
    pthread_mutex_destroy(mutex);
}
static void mutex_lock(relay_mutex* mutex) {
    pthread_mutex_lock(mutex);
}
static void mutex_unlock(relay_mutex* mutex) {
    pthread_mutex_unlock(mutex);
}
static int condition_init(relay_condition* condition) {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return 0;
    const int ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                   pthread_cond_init(condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return ok;
}
static void condition_free(relay_condition* condition) {
    pthread_cond_destroy(condition);
}
static void condition_wait(relay_condition* condition, relay_mutex* mutex, uint32_t timeout_ms) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += (time_t)(timeout_ms / 1000u);
    until.tv_nsec += (long)(timeout_ms % 1000u) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(condition, mutex, &until);
}
static void condition_wake(relay_condition* condition) {
    pthread_cond_broadcast(condition);
}
#endif

static ovra_relay* allocate_relay(void) {
    const size_t size =
        (sizeof(ovra_relay) + OVRA_RELAY_CACHE_LINE - 1) & ~(size_t)(OVRA_RELAY_CACHE_LINE - 1);
#if defined(_WIN32)
    return _aligned_malloc(size, OVRA_RELAY_CACHE_LINE);
#else
    return aligned_alloc(OVRA_RELAY_CACHE_LINE, size);
#endif
}

static void release_relay(ovra_relay* relay) {
#if defined(_WIN32)
    _aligned_free(relay);
#else
    free(relay);
#endif
}

/*
 * The sleepers' handshake: a sleeper sets its flag, then looks at the other
 * side's position once more; the other side moves its position, then looks
 * at the flag. That needs a full fence on both sides, and a full fence per
 * message costs the producer more than the rest of its work. So the rare
 * side (the one about to sleep) makes a process-wide fence, which runs a
 * full fence on every thread of the process (membarrier on Linux,
 * FlushProcessWriteBuffers on Windows), and the busy side needs only a
 * compiler barrier. Where the process-wide fence is refused (an old kernel,
 * a seccomp filter), the busy side's store and load are sequentially
 * consistent instead. The sleeper's flag store is sequentially consistent
 * either way (no atomic_thread_fence: the thread sanitizer does not follow
 * one).
 */
static int register_process_fence(void) {
#if defined(_WIN32)
    return 1;
#else
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#endif
}

/* The sleeper: sets its flag before it looks at the other side once more. */
static void raise_flag(const ovra_relay* relay, _Atomic int32_t* flag) {
    atomic_store_explicit(flag, 1, memory_order_seq_cst);
    if (!relay->asymmetric) return;
#if defined(_WIN32)
    FlushProcessWriteBuffers();
#else
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
#endif
}

/* The busy side: moves its position, then returns whether the other side's flag is up. */
static int move_and_look(const ovra_relay* relay, _Atomic uint64_t* position, uint64_t value,
                         _Atomic int32_t* flag) {
    if (relay->asymmetric) {
        atomic_store_explicit(position, value, memory_order_release);
        atomic_signal_fence(memory_order_seq_cst);
        return atomic_load_explicit(flag, memory_order_relaxed) != 0;
    }
    atomic_store_explicit(position, value, memory_order_seq_cst);
    return atomic_load_explicit(flag, memory_order_seq_cst) != 0;
}

static void processor_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

static relay_channel* channel_of(ovra_relay* relay, uint32_t client_id) {
    for (uint32_t i = 0; i < relay->endpoint_count; ++i) {
        if (relay->channels[i].client_id == client_id) return &relay->channels[i];
    }
    return NULL;
}

/* Whether span more bytes and one more record fit, by the producer's last look. */
static int has_room(const ovra_relay* relay, const relay_channel* channel, uint64_t write, uint64_t span) {
    return write + span - channel->seen_read <= relay->capacity_bytes &&
           atomic_load_explicit(&channel->relayed, memory_order_relaxed) - channel->seen_handled <
               relay->capacity_messages;
}

static void look_again(relay_channel* channel) {
    channel->seen_read = atomic_load_explicit(&channel->read_position, memory_order_acquire);
    channel->seen_handled = atomic_load_explicit(&channel->handled, memory_order_acquire);
}

/*
 * A memcpy of a length known to be at most 1000 becomes a rep movs, which
 * costs several times more than a copy by words below a few hundred bytes
 * (the destination is 4 bytes off an 8-byte boundary), and less above.
 */
static void copy_payload(uint8_t* to, const uint8_t* from, uint32_t length) {
    if (length > 256) {
        memcpy(to, from, length);
        return;
    }
    uint32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, from + i, 8);
        memcpy(to + i, &word, 8);
    }
    for (; i < length; ++i) to[i] = from[i];
}

/* The producer: 1 when span bytes are free, 0 when the relay is closed and full. */
static int wait_for_room(ovra_relay* relay, relay_channel* channel, uint64_t write, uint64_t span) {
    if (has_room(relay, channel, write, span)) return 1;
    for (int spin = 0; spin < OVRA_RELAY_PRODUCER_SPINS; ++spin) {
        look_again(channel);
        if (has_room(relay, channel, write, span)) return 1;
        if (atomic_load_explicit(&relay->closed, memory_order_acquire)) return 0;
        processor_pause();
    }
    mutex_lock(&channel->mutex);
    int room = 0;
    while (1) {
        raise_flag(relay, &channel->producer_waiting);
        look_again(channel);
        room = has_room(relay, channel, write, span);
        if (room || atomic_load_explicit(&relay->closed, memory_order_acquire)) break;
        condition_wait(&channel->room, &channel->mutex, OVRA_RELAY_PRODUCER_SLICE_MS);
    }
    atomic_store_explicit(&channel->producer_waiting, 0, memory_order_relaxed);
    mutex_unlock(&channel->mutex);
    return room;
}

/*
 * The on_message, with the relay as user_data. Runs on the library's
 * dispatcher thread of the endpoint; returns once the message is copied (or
 * dropped, see above).
 */
static void relay_on_message(void* user_data, uint32_t client_id, const uint8_t* data, uint32_t length) {
    ovra_relay* relay = user_data;
    relay_channel* channel = relay == NULL ? NULL : channel_of(relay, client_id);
    if (channel == NULL || length > OVRA_MAX_PAYLOAD_BYTES || (data == NULL && length > 0)) return;
    const uint32_t size = record_bytes(length);
    uint64_t write = atomic_load_explicit(&channel->write_position, memory_order_relaxed);
    const uint32_t offset = (uint32_t)(write & (relay->capacity_bytes - 1u));
    const uint32_t to_end = relay->capacity_bytes - offset;
    const uint64_t span = size <= to_end ? size : (uint64_t)to_end + size;
    if (!wait_for_room(relay, channel, write, span)) {
        atomic_fetch_add_explicit(&channel->dropped, 1, memory_order_relaxed);
        return;
    }
    /* Claims the lines up to a few records ahead: the first write to a line
       that the consumer read last would otherwise wait for it to come back
       from the consumer's core. */
    const uint64_t horizon = write + span + OVRA_RELAY_PREFETCH_BYTES;
    for (; channel->claimed < horizon; channel->claimed += OVRA_RELAY_CACHE_LINE)
        OVRA_CLAIM_LINE(channel->records + (channel->claimed & (relay->capacity_bytes - 1u)));
    uint8_t* record = channel->records + offset;
    if (size > to_end) {
        memcpy(record, &(uint32_t){OVRA_RELAY_WRAP}, 4);
        write += to_end;
        record = channel->records;
    }
    memcpy(record, &length, 4);
    copy_payload(record + 4, data, length);
    atomic_store_explicit(&channel->relayed,
                          atomic_load_explicit(&channel->relayed, memory_order_relaxed) + 1,
                          memory_order_relaxed);
    /* With the consumer's raised flag in ovra_relay_wait: it either sees this record or is woken. */
    if (move_and_look(relay, &channel->write_position, write + size, &channel->consumer_waiting)) {
        mutex_lock(&channel->mutex);
        condition_wake(&channel->data);
        mutex_unlock(&channel->mutex);
    }
}

ovra_client_message_callback ovra_relay_message_callback(void) {
    return relay_on_message;
}

static void free_relay(ovra_relay* relay, uint32_t ready) {
    for (uint32_t i = 0; i < ready; ++i) {
        relay_channel* channel = &relay->channels[i];
        condition_free(&channel->data);
        condition_free(&channel->room);
        mutex_free(&channel->mutex);
        free(channel->records);
    }
    release_relay(relay);
}

ovra_relay* ovra_relay_create(uint32_t endpoint_count, const uint32_t* client_ids, uint32_t capacity_bytes,
                              uint32_t capacity_messages) {
    if (endpoint_count == 0 || endpoint_count > OVRA_RELAY_MAX_ENDPOINTS || client_ids == NULL ||
        capacity_bytes < 4096u || capacity_bytes > (1u << 30) ||
        (capacity_bytes & (capacity_bytes - 1u)) != 0 || capacity_messages == 0) {
        return NULL;
    }
    ovra_relay* relay = allocate_relay();
    if (relay == NULL) return NULL;
    memset(relay, 0, sizeof *relay);
    relay->endpoint_count = endpoint_count;
    relay->capacity_bytes = capacity_bytes;
    relay->capacity_messages = capacity_messages;
    relay->asymmetric = register_process_fence();
    for (uint32_t i = 0; i < endpoint_count; ++i) {
        relay_channel* channel = &relay->channels[i];
        channel->client_id = client_ids[i];
        channel->records = malloc(capacity_bytes);
        int ready = channel->records != NULL;
        if (ready && !mutex_init(&channel->mutex)) ready = 0;
        if (ready && !condition_init(&channel->room)) {
            mutex_free(&channel->mutex);
            ready = 0;
        }
        if (ready && !condition_init(&channel->data)) {
            condition_free(&channel->room);
            mutex_free(&channel->mutex);
            ready = 0;
        }
        if (!ready) {
            free(channel->records);
            free_relay(relay, i);
            return NULL;
        }
    }
    return relay;
}

void ovra_relay_destroy(ovra_relay* relay) {
    if (relay != NULL) free_relay(relay, relay->endpoint_count);
}

int32_t ovra_relay_get_view(ovra_relay* relay, uint32_t index, ovra_relay_view* view) {
    if (relay == NULL || view == NULL || index >= relay->endpoint_count) return 0;
    relay_channel* channel = &relay->channels[index];
    /* The consumer reads these through plain pointers: lock-free 64-bit atomics have the plain layout. */
    view->records = channel->records;
    view->write_position = (uint64_t*)&channel->write_position;
    view->read_position = (uint64_t*)&channel->read_position;
    view->handled = (uint64_t*)&channel->handled;
    view->relayed = (uint64_t*)&channel->relayed;
    view->producer_waiting = (int32_t*)&channel->producer_waiting;
    view->capacity_bytes = relay->capacity_bytes;
    view->capacity_messages = relay->capacity_messages;
    return 1;
}

int32_t ovra_relay_wait(ovra_relay* relay, uint32_t index, uint64_t seen, uint32_t timeout_ms) {
    if (relay == NULL || index >= relay->endpoint_count) return 0;
    relay_channel* channel = &relay->channels[index];
    mutex_lock(&channel->mutex);
    raise_flag(relay, &channel->consumer_waiting);
    int moved = atomic_load_explicit(&channel->write_position, memory_order_seq_cst) != seen;
    if (!moved && timeout_ms > 0 && !atomic_load_explicit(&relay->closed, memory_order_acquire)) {
        condition_wait(&channel->data, &channel->mutex, timeout_ms);
        moved = atomic_load_explicit(&channel->write_position, memory_order_acquire) != seen;
    }
    atomic_store_explicit(&channel->consumer_waiting, 0, memory_order_relaxed);
    mutex_unlock(&channel->mutex);
    return moved;
}

void ovra_relay_wake_producer(ovra_relay* relay, uint32_t index) {
    if (relay == NULL || index >= relay->endpoint_count) return;
    relay_channel* channel = &relay->channels[index];
    mutex_lock(&channel->mutex);
    condition_wake(&channel->room);
    mutex_unlock(&channel->mutex);
}

void ovra_relay_set_closed(ovra_relay* relay, int32_t closed) {
    if (relay == NULL) return;
    atomic_store_explicit(&relay->closed, closed != 0, memory_order_seq_cst);
    for (uint32_t i = 0; i < relay->endpoint_count; ++i) {
        relay_channel* channel = &relay->channels[i];
        mutex_lock(&channel->mutex);
        condition_wake(&channel->room);
        condition_wake(&channel->data);
        mutex_unlock(&channel->mutex);
    }
}

int32_t ovra_relay_counts(ovra_relay* relay, uint32_t index, uint64_t* held, uint64_t* dropped) {
    if (relay == NULL || held == NULL || dropped == NULL || index >= relay->endpoint_count) return 0;
    relay_channel* channel = &relay->channels[index];
    const uint64_t released = atomic_load_explicit(&channel->handled, memory_order_acquire);
    const uint64_t written = atomic_load_explicit(&channel->relayed, memory_order_acquire);
    *held = written >= released ? written - released : 0;
    *dropped = atomic_load_explicit(&channel->dropped, memory_order_relaxed);
    return 1;
}

uint64_t ovra_relay_discard(ovra_relay* relay, uint32_t index) {
    if (relay == NULL || index >= relay->endpoint_count) return 0;
    relay_channel* channel = &relay->channels[index];
    const uint64_t written = atomic_load_explicit(&channel->relayed, memory_order_acquire);
    const uint64_t released = atomic_load_explicit(&channel->handled, memory_order_acquire);
    atomic_store_explicit(&channel->read_position,
                          atomic_load_explicit(&channel->write_position, memory_order_acquire),
                          memory_order_release);
    atomic_store_explicit(&channel->handled, written, memory_order_release);
    channel->seen_read = atomic_load_explicit(&channel->read_position, memory_order_relaxed);
    channel->seen_handled = written;
    return written - released;
}
