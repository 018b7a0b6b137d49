#include "library_thread.h"

#include <cerrno>
#include <system_error>

namespace ovra {
namespace {
// Countdown of the thread-creation failure seam; written by tests.
std::atomic<unsigned> creations_until_failure{0};

bool seam_says_fail() noexcept {
    unsigned remaining = creations_until_failure.load(std::memory_order_relaxed);
    while (remaining != 0) {
        if (creations_until_failure.compare_exchange_weak(remaining, remaining - 1,
                                                          std::memory_order_relaxed)) {
            return remaining == 1;
        }
    }
    return false;
}
}  // namespace

void LibraryThread::start(std::function<void()> body) {
    if (seam_says_fail()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread creation refused");
    }
    thread_ = std::thread(std::move(body));
    id_.store(thread_.get_id(), std::memory_order_release);
}

void LibraryThread::join() {
    if (!thread_.joinable()) return;
    thread_.join();
    id_.store(std::thread::id(), std::memory_order_release);
}

namespace testing {
void fail_thread_creation_after(unsigned n) noexcept {
    creations_until_failure.store(n, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace ovra
