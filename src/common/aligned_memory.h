// Cache-line aligned allocations for the endpoint objects, ring slots and
// receive buffers, with an allocation-failure seam for tests.
#pragma once

#include <cstddef>

namespace ovra {

constexpr std::size_t kCacheLineBytes = 64;

// Returns 64-byte aligned memory or throws std::bad_alloc.
void* allocate_aligned(std::size_t bytes);
void free_aligned(void* memory) noexcept;

namespace testing {
// Makes the n-th following call of allocate_aligned (1 = the next one) throw
// std::bad_alloc; 0 disarms. Internal: never exported from the shared library.
void fail_aligned_allocation_after(unsigned n) noexcept;
}  // namespace testing

}  // namespace ovra
