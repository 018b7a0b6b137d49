// Disarms every failure seam of the library when it goes, whatever way a
// test ends, so that an armed countdown never reaches the next test.
#pragma once

#include "common/aligned_memory.h"
#include "common/library_thread.h"

namespace ovra::support {

struct SeamGuard {
    SeamGuard() = default;
    ~SeamGuard() {
        ovra::testing::fail_aligned_allocation_after(0);
        ovra::testing::fail_thread_creation_after(0);
        ovra::testing::fail_thread_join_after(0);
    }
    SeamGuard(const SeamGuard&) = delete;
    SeamGuard& operator=(const SeamGuard&) = delete;
};

}  // namespace ovra::support
