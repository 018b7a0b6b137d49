#include "common/turn_lock.h"

namespace ovra {

void TurnLock::lock() {
    if (try_lock()) return;
    ScopedLock sleep(sleep_mutex_);
    while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree) freed_.wait(sleep);
}

bool TurnLock::try_lock_for(uint32_t limit_ms) {
    if (try_lock()) return true;
    if (limit_ms == 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    ScopedLock sleep(sleep_mutex_);
    while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree) {
        if (!freed_.wait_until(sleep, deadline)) {
            // One last look: the turn may have come with the deadline.
            return state_.exchange(kHeldWithWaiters, std::memory_order_acquire) == kFree;
        }
    }
    return true;
}

void TurnLock::unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) != kHeldWithWaiters) return;
    // Waiters may sleep: wake them all; one takes the turn and the others
    // sleep again (a timed waiter that gave up meanwhile cannot swallow the
    // only wake-up). The lock cannot fail here in practice; if it did, a
    // timed waiter's own limit would still end its wait.
    // The signal follows the unlock of sleep_mutex_, so that the woken
    // waiters do not block on it at once.
    try {
        { ScopedLock sleep(sleep_mutex_); }
        freed_.notify_all();
    } catch (...) {
    }
}

}  // namespace ovra
