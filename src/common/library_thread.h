// A thread of the library whose id can be read by another thread while the
// owner starts or joins it (the reentrancy check of the lifecycle calls).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace ovra {

class LibraryThread {
public:
    LibraryThread() = default;
    ~LibraryThread() { join(); }
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;

    // Creates the thread; throws std::system_error or std::bad_alloc.
    void start(std::function<void()> body);
    // Joins and empties the field; does nothing when empty. Throws
    // std::system_error when the join is refused; the thread is then kept.
    void join();
    // True when the field holds a thread with this id.
    bool has_id(std::thread::id id) const noexcept { return id_.load(std::memory_order_acquire) == id; }
    bool exists() const noexcept { return id_.load(std::memory_order_acquire) != std::thread::id(); }

private:
    std::thread thread_;
    // Written by the starting and the joining thread (start, stop_threads);
    // read by any thread in a lifecycle call. Empty id when no thread exists.
    std::atomic<std::thread::id> id_{};
};

namespace testing {
// Makes the n-th following thread creation of the library (1 = the next one)
// fail as if the system refused it; 0 disarms. Internal, never exported.
void fail_thread_creation_after(unsigned n) noexcept;
// Makes the n-th following join of a library thread that exists fail with
// std::system_error, the thread left in place; 0 disarms.
void fail_thread_join_after(unsigned n) noexcept;
}  // namespace testing

}  // namespace ovra
