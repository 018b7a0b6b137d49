#include "endpoint/reader_turn.h"

#include <new>
#include <thread>

#include "common/monotonic_clock.h"
#include "common/mutex.h"
#include "net/process_fence.h"

namespace ovra {
namespace {

// Records of threads that have ended, for later threads. A lock that
// fails costs a record at most: none is handed out (that thread reads
// through the turn lock) or the one given back is left.
class RecordPool {
public:
    ReaderRecord* take() noexcept {
        try {
            ScopedLock lock(mutex_);
            if (free_ != nullptr) {
                ReaderRecord* record = free_;
                free_ = record->next_free;
                return record;
            }
        } catch (...) {
            return nullptr;
        }
        return new (std::nothrow) ReaderRecord();
    }
    // Keeps one record ready, so that the first grant to a thread needs no
    // allocation while messages flow.
    void keep_one_spare() noexcept {
        try {
            ScopedLock lock(mutex_);
            if (free_ == nullptr) free_ = new (std::nothrow) ReaderRecord();
        } catch (...) {
        }
    }
    void give_back(ReaderRecord* record) noexcept {
        try {
            ScopedLock lock(mutex_);
            record->next_free = free_;
            free_ = record;
        } catch (...) {
        }
    }

private:
    // Guards free_; taken at a client's creation, once per thread at its
    // first grant, and at its end.
    Mutex mutex_;
    ReaderRecord* free_ OVRA_GUARDED_BY(mutex_) = nullptr;
};

// Never destroyed: threads may end after the library's static objects.
RecordPool& record_pool() {
    static RecordPool* const pool = new RecordPool();
    return *pool;
}

// Owns the calling thread's record from its first grant and gives it back
// to the pool when the thread ends. Touched only where leases are granted
// (a thread_local with a destructor in the DLL hung host threads' exit
// under Wine).
struct ThreadRecord {
    ReaderRecord* record = nullptr;
    ~ThreadRecord() {
        if (record == nullptr) return;
        t_reader_record = nullptr;
        record_pool().give_back(record);
    }
};
thread_local ThreadRecord t_record;

// The same record as t_reader_record, looked up through t_record: the turn
// lock's holders use it, so that a thread's first turn, before it reads any
// message, registers t_record's destructor (which may allocate), and not its
// first grant once messages flow.
ReaderRecord* this_thread_record_registered() noexcept {
    return t_record.record;
}

ReaderRecord* this_thread_record_taken() noexcept {
    if (t_reader_record == nullptr) {
        t_record.record = record_pool().take();
        t_reader_record = t_record.record;
    }
    return t_reader_record;
}

}  // namespace

__thread ReaderRecord* t_reader_record OVRA_INITIAL_EXEC_TLS = nullptr;

ReaderTurn::ReaderTurn() : leases_(process_fence_available()) {
    if (leases_) record_pool().keep_one_spare();
}

bool ReaderTurn::revoke_lease(uint64_t deadline_ns) noexcept {
    // Without leases the thread's record is never touched (nor made).
    if (!leases_) return true;
    ReaderRecord* const me = this_thread_record_registered();
    ReaderRecord* const lessee = lessee_.load(std::memory_order_relaxed);
    if (lessee != nullptr && lessee != me) {
        lessee_.store(nullptr, std::memory_order_relaxed);
        process_fence();
        revoked_ = lessee;
    }
    if (revoked_ != nullptr && revoked_ != me) {
        while (revoked_->inside.load(std::memory_order_acquire) != 0) {
            // The lessee is taking one message that was already there.
            if (deadline_ns != UINT64_MAX && monotonic_now_ns() >= deadline_ns) return false;
            std::this_thread::yield();
        }
    }
    revoked_ = nullptr;
    return true;
}

void ReaderTurn::lock() {
    turn_.lock();
    revoke_lease(UINT64_MAX);
}

bool ReaderTurn::try_lock_for(uint32_t limit_ms) {
    const uint64_t deadline_ns =
        limit_ms == kWaitForever ? UINT64_MAX : deadline_after_ms(monotonic_now_ns(), limit_ms);
    if (!turn_.try_lock_for(limit_ms)) return false;
    if (revoke_lease(deadline_ns)) return true;
    turn_.unlock();
    return false;
}

void ReaderTurn::unlock(bool keep_lease) noexcept {
    if (!leases_) {
        turn_.unlock();
        return;
    }
    ReaderRecord* const me = keep_lease ? this_thread_record_taken() : this_thread_record_registered();
    if (keep_lease && me != nullptr) {
        lessee_.store(me, std::memory_order_release);
    } else if (me != nullptr && lessee_.load(std::memory_order_relaxed) == me) {
        lessee_.store(nullptr, std::memory_order_relaxed);
    }
    turn_.unlock();
}

}  // namespace ovra
