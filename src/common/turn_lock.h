// A lock whose waits can be bounded, for the polling readers of one endpoint:
// one holder at a time, a waiter that may give up when its own time limit
// runs out, and an uncontended take and release as cheap as a plain mutex's.
//
// Design notes
// - state_ is 0 (free), 1 (held) or 2 (held, and a waiter may be asleep).
//   try_lock is one compare-exchange from 0 to 1; unlock is one exchange to
//   0, and only when it gives back 2 does it take sleep_mutex_ and wake the
//   waiters.
// - A waiter holds sleep_mutex_ from its exchange to 2 (which takes the turn
//   when it was free) until it sleeps on freed_; an unlock that saw 2 takes
//   and drops sleep_mutex_ before it notifies, so the notification cannot
//   fall between the waiter's exchange and its sleep (no wake-up is lost),
//   and the woken waiters find sleep_mutex_ free. State 2 stays with
//   whoever takes the turn through a waiter's exchange, so the next unlock
//   wakes the waiters that are left.
// - Built on an atomic, a mutex and a condition variable only, so that the
//   thread sanitizer follows its happens-before edges (it does not follow a
//   timed lock of a system mutex on every platform).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace ovra {

class OVRA_CAPABILITY("mutex") TurnLock {
public:
    TurnLock() = default;
    TurnLock(const TurnLock&) = delete;
    TurnLock& operator=(const TurnLock&) = delete;

    // Takes the turn if it is free, without waiting.
    bool try_lock() noexcept OVRA_TRY_ACQUIRE(true) OVRA_NO_THREAD_SAFETY_ANALYSIS {
        uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    // Waits for the turn without a limit.
    void lock() OVRA_ACQUIRE() OVRA_NO_THREAD_SAFETY_ANALYSIS;
    // Waits at most limit_ms for the turn; false when it did not come.
    bool try_lock_for(uint32_t limit_ms) OVRA_TRY_ACQUIRE(true) OVRA_NO_THREAD_SAFETY_ANALYSIS;
    void unlock() noexcept OVRA_RELEASE() OVRA_NO_THREAD_SAFETY_ANALYSIS;

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kHeldWithWaiters = 2;

    // The turn (see the design notes): taken with acquire ordering by the
    // thread that gets it, given back with release ordering by that thread.
    std::atomic<uint32_t> state_{kFree};
    // Guards no data: held by a waiter from its last look at state_ until it
    // sleeps, and by an unlock that wakes the waiters.
    Mutex sleep_mutex_;
    CondVar freed_;
};

// Holds a turn taken by the caller until it goes out of scope.
class OVRA_SCOPED_CAPABILITY HeldTurn {
public:
    // Waits for the turn without a limit.
    explicit HeldTurn(TurnLock& lock) OVRA_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    // Takes over a turn that the caller already holds.
    struct Adopt {};
    HeldTurn(TurnLock& lock, Adopt) OVRA_REQUIRES(lock) : lock_(lock) {}
    ~HeldTurn() OVRA_RELEASE() { lock_.unlock(); }
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;

private:
    TurnLock& lock_;
};

}  // namespace ovra
