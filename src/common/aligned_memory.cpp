#include "aligned_memory.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace ovra {
namespace {
// Countdown of the allocation-failure seam; written by tests, read by any
// thread that allocates. 0 means disarmed.
std::atomic<unsigned> allocations_until_failure{0};

bool seam_says_fail() noexcept {
    unsigned remaining = allocations_until_failure.load(std::memory_order_relaxed);
    while (remaining != 0) {
        if (allocations_until_failure.compare_exchange_weak(remaining, remaining - 1,
                                                            std::memory_order_relaxed)) {
            return remaining == 1;
        }
    }
    return false;
}
}  // namespace

void* allocate_aligned(std::size_t bytes) {
    if (seam_says_fail()) throw std::bad_alloc();
    if (bytes == 0) bytes = kCacheLineBytes;
#if defined(_WIN32)
    void* memory = _aligned_malloc(bytes, kCacheLineBytes);
#else
    void* memory = nullptr;
    if (posix_memalign(&memory, kCacheLineBytes, bytes) != 0) memory = nullptr;
#endif
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void free_aligned(void* memory) noexcept {
#if defined(_WIN32)
    _aligned_free(memory);
#else
    std::free(memory);
#endif
}

namespace testing {
void fail_aligned_allocation_after(unsigned n) noexcept {
    allocations_until_failure.store(n, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace ovra
