// The turn of the polling readers of one endpoint, with a lease: the thread
// that last read may keep the turn between its reads and take it again with
// plain loads and stores, so that a lone reader pays no locked instruction
// per message; any other thread first takes the turn lock, then revokes the
// lease and waits until the lessee is out.
//
// Design notes
// - Threads: the polling readers of the endpoint, and the start, which holds
//   the turn while it resets the ring. Only a holder of turn_ grants the
//   lease (to itself, as it gives the turn back) or revokes it, so lessee_
//   and revoked_ have one writer at a time.
// - Every reading thread has a record of its own (ReaderRecord) with an
//   `inside` flag that only that thread writes; the lease names the
//   lessee's record. A lessee enters by storing its flag and then loading
//   lessee_; a revoker stores lessee_ (null) and then loads the lessee's
//   flag. Each side's store must be seen before its load, and the lessee's
//   pair has no fence of its own: the revoker runs a process-wide fence
//   (process_fence.h) between its store and its load, which stands for the
//   lessee's fence. So either the lessee sees the revocation and backs out,
//   or the revoker sees the flag set and waits until the lessee clears it
//   (release) after its last access to the ring: never both in the ring. A
//   thread that once held the lease and backs out writes only its own flag.
// - The lessee is inside only while it takes a message that is already
//   there, never while it waits, so the revoker's wait is short. A revoker
//   that runs out of its own time limit gives the turn lock back; the lease
//   stays revoked and revoked_ keeps the record to wait for, so the next
//   holder of turn_ waits for the same lessee to be out.
// - A record outlives its thread: at the thread's end it goes back to a
//   pool and may serve a later thread, which then inherits a lease that the
//   pool's mutex hands over in order. Records are never freed.
// - Without a process-wide fence no lease is ever granted, every read takes
//   the turn lock (turn_lock.h), and no thread-local record is made or
//   looked at.
// - No wake-up can be lost: the lessee is never asleep, and the waits for
//   turn_ are the turn lock's own.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/thread_annotations.h"
#include "common/turn_lock.h"

namespace ovra {

// One reading thread's flag; see the design notes.
struct alignas(64) ReaderRecord {
    // 1 while the thread is inside a leased read. Written by its thread only
    // (set relaxed, cleared release); loaded by a revoker (acquire) after its
    // process-wide fence.
    std::atomic<uint32_t> inside{0};
    ReaderRecord* next_free = nullptr;  // the pool's, under its mutex
};

// The calling thread's record, or null before its first grant (or when
// none could be had). Set by reader_turn.cpp at a thread's first grant and
// cleared at its end; read on every leased read, so it is a plain pointer
// without constructor or destructor, and in an ELF shared object it takes
// the initial-exec model: one load relative to the thread pointer instead
// of a __tls_get_addr call. Those few bytes of static TLS are all that a
// dlopen() of the library needs.
#if defined(__ELF__)
#define OVRA_INITIAL_EXEC_TLS __attribute__((tls_model("initial-exec")))
#else
#define OVRA_INITIAL_EXEC_TLS
#endif
extern __thread ReaderRecord* t_reader_record OVRA_INITIAL_EXEC_TLS;

inline ReaderRecord* this_thread_reader_record() noexcept {
    return t_reader_record;
}

class OVRA_CAPABILITY("mutex") ReaderTurn {
public:
    static constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

    ReaderTurn();
    ReaderTurn(const ReaderTurn&) = delete;
    ReaderTurn& operator=(const ReaderTurn&) = delete;

    // The lessee's way in: true when the calling thread holds the lease, and
    // is then inside until leave_leased. Never waits.
    bool enter_leased() noexcept OVRA_TRY_ACQUIRE(true) OVRA_NO_THREAD_SAFETY_ANALYSIS {
        ReaderRecord* const lessee = lessee_.load(std::memory_order_relaxed);
        if (lessee == nullptr || lessee != this_thread_reader_record()) return false;
        lessee->inside.store(1, std::memory_order_relaxed);
        // Keeps the compiler from moving the load above the store; the
        // revoker's process-wide fence does the rest.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (lessee_.load(std::memory_order_acquire) == lessee) return true;
        lessee->inside.store(0, std::memory_order_release);
        return false;
    }
    void leave_leased() noexcept OVRA_RELEASE() OVRA_NO_THREAD_SAFETY_ANALYSIS {
        this_thread_reader_record()->inside.store(0, std::memory_order_release);
    }

    // The turn lock, and then the lease revoked from any other thread.
    // Waits without a limit.
    void lock() OVRA_ACQUIRE() OVRA_NO_THREAD_SAFETY_ANALYSIS;
    // Waits at most limit_ms (0: not at all) in all; false when the turn did
    // not come.
    bool try_lock_for(uint32_t limit_ms) OVRA_TRY_ACQUIRE(true) OVRA_NO_THREAD_SAFETY_ANALYSIS;
    // Gives the turn back; keep_lease leaves the calling thread the lease
    // (where there is a process-wide fence).
    void unlock(bool keep_lease = false) noexcept OVRA_RELEASE() OVRA_NO_THREAD_SAFETY_ANALYSIS;

private:
    // Under turn_: ends another thread's lease and waits for it to be out,
    // until deadline_ns (UINT64_MAX: no limit); false when time ran out.
    bool revoke_lease(uint64_t deadline_ns) noexcept OVRA_REQUIRES(turn_);

    // The slow way in, and what orders one holder's accesses after another's.
    TurnLock turn_;
    // Whether grants are made at all (a process-wide fence exists); set once.
    const bool leases_;
    // The lessee's record, or null. Written under turn_ only (grant:
    // release; revoke: relaxed, before the process-wide fence); loaded by
    // the lessee without it (relaxed, then acquire).
    std::atomic<ReaderRecord*> lessee_{nullptr};
    // A revoked lessee that may still be inside; null once it was seen out.
    ReaderRecord* revoked_ OVRA_GUARDED_BY(turn_) = nullptr;
};

// Holds a reader turn until it goes out of scope, without keeping a lease.
class OVRA_SCOPED_CAPABILITY HeldReaderTurn {
public:
    // Waits for the turn without a limit.
    explicit HeldReaderTurn(ReaderTurn& turn) OVRA_ACQUIRE(turn) : turn_(turn) { turn_.lock(); }
    ~HeldReaderTurn() OVRA_RELEASE() { turn_.unlock(); }
    HeldReaderTurn(const HeldReaderTurn&) = delete;
    HeldReaderTurn& operator=(const HeldReaderTurn&) = delete;

private:
    ReaderTurn& turn_;
};

}  // namespace ovra
