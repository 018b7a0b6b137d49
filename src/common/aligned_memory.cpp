#include "aligned_memory.h"

#include "failure_seam.h"

#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace ovra {
namespace {
FailureSeam allocation_seam;
}  // namespace

void* allocate_aligned(std::size_t bytes) {
    if (allocation_seam.should_fail()) throw std::bad_alloc();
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
    allocation_seam.arm(n);
}
}  // namespace testing

}  // namespace ovra
