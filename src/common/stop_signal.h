// The running flag of a client together with the interruptible wait of its
// network workers between connection attempts.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/mutex.h"

namespace ovra {

class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void set() noexcept { running.store(true); }
    // Clears the flag; sleepers see it once woken (wake_sleepers).
    void clear() noexcept { running.store(false); }
    bool is_set() const noexcept { return running.load(); }

    // Sleeps up to wait_ms or until woken with the flag clear; false when the
    // flag was clear (at once or on waking).
    bool wait_for_backoff(uint32_t wait_ms) const;
    // Wakes every wait_for_backoff; the flag is tested under the same mutex.
    void wake_sleepers() const;

private:
    // Written by the lifecycle calls (start sets, stop clears); read by every
    // thread and wait of the client. Sequentially consistent throughout: the
    // ring's sleep protocol depends on it (message_ring.h).
    std::atomic<bool> running{false};
    // Guards no data: wait_for_backoff tests running under it and holds it
    // until it sleeps, and wake_sleepers takes and drops it before it
    // signals, so a clear followed by a wake is never slept through.
    mutable Mutex backoff_mutex;
    mutable CondVar backoff_condition;
};

}  // namespace ovra
