// A mutex, its scoped lock and a condition variable that waits through that
// lock, annotated so that clang's thread-safety analysis checks every field
// declared OVRA_GUARDED_BY one of these mutexes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace ovra {

class OVRA_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() OVRA_ACQUIRE() { mutex_.lock(); }
    void unlock() OVRA_RELEASE() { mutex_.unlock(); }

private:
    friend class ScopedLock;
    std::mutex mutex_;
};

// Holds the mutex from construction to destruction; unlock and lock let a
// caller give it up for a while (a wait does the same inside).
class OVRA_SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex) OVRA_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~ScopedLock() OVRA_RELEASE() {}
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void unlock() OVRA_RELEASE() { lock_.unlock(); }
    void lock() OVRA_ACQUIRE() { lock_.lock(); }

private:
    friend class CondVar;
    std::unique_lock<std::mutex> lock_;
};

// Gives up a mutex that the caller holds (through a ScopedLock) from
// construction to destruction, and takes it again on every way out of the
// scope, an exception included, so that the caller's lock is held again when
// it releases the mutex.
class OVRA_SCOPED_CAPABILITY ScopedUnlock {
public:
    explicit ScopedUnlock(Mutex& mutex) OVRA_RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
    ~ScopedUnlock() OVRA_RELEASE() { mutex_.lock(); }
    ScopedUnlock(const ScopedUnlock&) = delete;
    ScopedUnlock& operator=(const ScopedUnlock&) = delete;

private:
    Mutex& mutex_;
};

// Waits release the lock while they sleep and hold it again when they
// return; callers test their condition in a loop around them.
class CondVar {
public:
    void wait(ScopedLock& lock) { condition_.wait(lock.lock_); }
    // False when the time ran out.
    template <typename Rep, typename Period>
    bool wait_for(ScopedLock& lock, const std::chrono::duration<Rep, Period>& time) {
        return condition_.wait_for(lock.lock_, time) == std::cv_status::no_timeout;
    }
    template <typename Clock, typename Duration>
    bool wait_until(ScopedLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
    }
    void notify_one() noexcept { condition_.notify_one(); }
    void notify_all() noexcept { condition_.notify_all(); }

private:
    std::condition_variable condition_;
};

}  // namespace ovra
