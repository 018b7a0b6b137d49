// The global operator new and delete of a test executable, plain and
// aligned, over malloc and free, with the hooks of allocation_hook.h.
#include <atomic>
#include <cstdlib>
#include <new>

#include "testing/allocation_hook.h"

// The replacements pair malloc with free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ovra::support {
namespace {

// Set by tests, read by every allocating and releasing thread.
std::atomic<AllocationHook> allocation_hook{nullptr};
// Called with each non-null pointer just before its memory is freed.
std::atomic<ReleaseHook> release_hook{nullptr};

// The hook sees the size as requested, zero included, and makes the allocation fail by returning
// true. It runs inside operator new, so a hook that itself uses new comes back into this function.
void* allocate(std::size_t bytes) {
    const AllocationHook hook = allocation_hook.load(std::memory_order_acquire);
    if (hook != nullptr && hook(bytes)) throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhausted memory, while operator new must
    // return a non-null pointer for size 0.
    if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) return memory;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t bytes, std::align_val_t alignment) {
    const AllocationHook hook = allocation_hook.load(std::memory_order_acquire);
    if (hook != nullptr && hook(bytes)) throw std::bad_alloc();
    const auto align = static_cast<std::size_t>(alignment);
    if (bytes == 0) bytes = align;
#ifdef _WIN32
    void* memory = _aligned_malloc(bytes, align);
#else
    void* memory = nullptr;
    // posix_memalign rejects alignments below the pointer size, so 4 is raised to 8 in a 64-bit
    // build.
    if (posix_memalign(&memory, align < sizeof(void*) ? sizeof(void*) : align, bytes) != 0) memory = nullptr;
#endif
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void release(void* memory) noexcept {
    // Deleting null is legal and does nothing, so the hook never sees a null pointer.
    if (memory == nullptr) return;
    const ReleaseHook hook = release_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(memory);
    std::free(memory);
}

void release_aligned(void* memory) noexcept {
    if (memory == nullptr) return;
    const ReleaseHook hook = release_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(memory);
#ifdef _WIN32
    // Memory from _aligned_malloc must go back through _aligned_free; this is why the aligned and
    // plain release paths stay apart.
    _aligned_free(memory);
#else
    std::free(memory);
#endif
}

}  // namespace

void set_allocation_hook(AllocationHook hook) noexcept {
    // Pairs with the acquire loads above: what the test wrote before setting the hook is visible
    // to a thread that calls it. A thread that loaded the previous hook may still be running it
    // after this returns.
    allocation_hook.store(hook, std::memory_order_release);
}

void set_release_hook(ReleaseHook hook) noexcept {
    release_hook.store(hook, std::memory_order_release);
}

}  // namespace ovra::support

void* operator new(std::size_t bytes) {
    return ovra::support::allocate(bytes);
}
void* operator new[](std::size_t bytes) {
    return ovra::support::allocate(bytes);
}
// The compiler picks the align_val_t forms for types aligned more strictly than plain new
// guarantees.
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    return ovra::support::allocate_aligned(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
    return ovra::support::allocate_aligned(bytes, alignment);
}
void operator delete(void* memory) noexcept {
    ovra::support::release(memory);
}
void operator delete[](void* memory) noexcept {
    ovra::support::release(memory);
}
// The size is ignored because free needs only the pointer.
void operator delete(void* memory, std::size_t) noexcept {
    ovra::support::release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    ovra::support::release(memory);
}
// Must match the aligned operator new, since the memory may come from another allocator than
// malloc.
void operator delete(void* memory, std::align_val_t) noexcept {
    ovra::support::release_aligned(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    ovra::support::release_aligned(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    ovra::support::release_aligned(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    ovra::support::release_aligned(memory);
}
