/*
 * Starts and joins one thread and publishes its id atomically. Each operation first asks a
 * countdown whether it must fail, before the thread is touched.
 */
#include "common/library_thread.h"

#include "common/failure_seam.h"

#include <cerrno>
#include <system_error>

namespace ovra {
namespace {
FailureSeam thread_creation_seam;
FailureSeam thread_join_seam;
}  // namespace

void LibraryThread::start(std::function<void()> body) {
    if (thread_creation_seam.should_fail()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread creation refused");
    }
    // A previous thread must have been joined: assigning over a joinable std::thread terminates
    // the process.
    thread_ = std::thread(std::move(body));
    id_.store(thread_.get_id(), std::memory_order_release);
}

void LibraryThread::join() {
    // Joining a thread that never started, or twice, does nothing.
    if (!thread_.joinable()) return;
    if (thread_join_seam.should_fail()) {
        // The thread stays joinable, so a later join can try again.
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "thread join refused");
    }
    thread_.join();
    id_.store(std::thread::id(), std::memory_order_release);
}

namespace testing {
void fail_thread_creation_after(unsigned n) noexcept {
    thread_creation_seam.arm(n);
}

void fail_thread_join_after(unsigned n) noexcept {
    thread_join_seam.arm(n);
}
}  // namespace testing

}  // namespace ovra
