// The one seam in the global operator new of a test executable: a test sets
// a hook that sees every allocation (and may refuse it) and one that sees
// every release. Only executables that link testing/replace_operator_new.cpp
// (the CMake target ovra_testing_operator_new) replace the operators and can
// set these hooks; they link that file because a replacement applies to the
// whole program.
#pragma once

#include <cstddef>

namespace ovra::support {

// Called for every allocation through operator new, from the allocating
// thread, before the memory is taken; true makes it throw std::bad_alloc.
// Must not allocate.
using AllocationHook = bool (*)(std::size_t bytes) noexcept;
// Called for every release through operator delete of memory that is not
// null, before the memory is given back. Must not allocate.
using ReleaseHook = void (*)(void* memory) noexcept;

// nullptr removes the hook; a hook applies from the next call on.
void set_allocation_hook(AllocationHook hook) noexcept;
void set_release_hook(ReleaseHook hook) noexcept;

// Removes both hooks when it goes, whatever way a test ends.
struct AllocationHooksGuard {
    AllocationHooksGuard() = default;
    ~AllocationHooksGuard() {
        set_allocation_hook(nullptr);
        set_release_hook(nullptr);
    }
    AllocationHooksGuard(const AllocationHooksGuard&) = delete;
    AllocationHooksGuard& operator=(const AllocationHooksGuard&) = delete;
};

}  // namespace ovra::support
