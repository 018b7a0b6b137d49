// A countdown that makes the n-th following operation fail, for tests that
// exercise failure paths inside the library. Internal: never exported.
#pragma once

#include <atomic>

namespace ovra {

class FailureSeam {
public:
    // n = 1 fails the next operation; 0 disarms.
    void arm(unsigned n) noexcept { remaining_.store(n, std::memory_order_relaxed); }

    // True for the operation that is to fail; any thread may ask.
    bool should_fail() noexcept {
        unsigned remaining = remaining_.load(std::memory_order_relaxed);
        while (remaining != 0) {
            if (remaining_.compare_exchange_weak(remaining, remaining - 1, std::memory_order_relaxed)) {
                return remaining == 1;
            }
        }
        return false;
    }

private:
    // Written by tests (arm) and by the operations that consult it.
    std::atomic<unsigned> remaining_{0};
};

}  // namespace ovra
