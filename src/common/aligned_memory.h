// Aligned allocations: cache lines for the endpoint objects, pages for the
// ring slots and receive buffers; with an allocation-failure seam for tests.
#pragma once

#include <cstddef>

namespace ovra {

constexpr std::size_t kCacheLineBytes = 64;
// The alignment of the large buffers (AlignedBuffer): a ring's slots then
// sit at the same offsets within their pages whatever the heap looked like
// before, so a client's speed does not depend on where the allocator put
// them (from the heap after earlier clients had come and gone, 16-byte
// polls of one ring ran a fifth slower than from a fresh mapping).
constexpr std::size_t kPageBytes = 4096;

// Returns memory aligned to `alignment` (a power of two, at least 64) or
// throws std::bad_alloc. free_aligned takes the same alignment.
void* allocate_aligned(std::size_t bytes, std::size_t alignment = kCacheLineBytes);
void free_aligned(void* memory, std::size_t alignment = kCacheLineBytes) noexcept;

namespace testing {
// Makes the n-th following call of allocate_aligned (1 = the next one) throw
// std::bad_alloc; 0 disarms. Internal: never exported from the shared library.
void fail_aligned_allocation_after(unsigned n) noexcept;
}  // namespace testing

}  // namespace ovra
