/*
 * Counts the heap allocations of the whole benchmark process (every thread,
 * the library and the C++ runtime included) by standing in for the C
 * allocator's entry points and forwarding to glibc's own.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* memory, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* memory);

uint64_t ovra_bench_allocation_count(void);

static uint64_t allocations;

uint64_t ovra_bench_allocation_count(void) {
    return __atomic_load_n(&allocations, __ATOMIC_RELAXED);
}

static void counted(void) {
    __atomic_fetch_add(&allocations, 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
    counted();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    counted();
    return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) {
    counted();
    return __libc_realloc(memory, size);
}

void* memalign(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    void* memory;
    counted();
    memory = __libc_memalign(alignment, size);
    if (memory == NULL) return ENOMEM;
    *out = memory;
    return 0;
}

void free(void* memory) {
    __libc_free(memory);
}
