/*
 * Gets and releases aligned memory through C++'s aligned operator new and delete, with a
 * test-armed countdown that forces std::bad_alloc.
 */
#include "common/aligned_memory.h"

#include "common/failure_seam.h"

#include <new>

namespace ovra {
namespace {
FailureSeam allocation_seam;
}  // namespace

void* allocate_aligned(std::size_t bytes, std::size_t alignment) {
    if (allocation_seam.should_fail()) throw std::bad_alloc();
    // A zero-byte request thus takes 64 bytes.
    if (bytes == 0) bytes = kCacheLineBytes;
    return ::operator new (bytes, std::align_val_t{alignment});
}

// Null, as a default-constructed AlignedBuffer passes, is a no-op.
void free_aligned(void* memory, std::size_t alignment) noexcept {
    ::operator delete (memory, std::align_val_t{alignment});
}

namespace testing {
void fail_aligned_allocation_after(unsigned n) noexcept {
    allocation_seam.arm(n);
}
}  // namespace testing

}  // namespace ovra
