// The process-wide fence on Linux: membarrier's private expedited command,
// which the process registers for once. A kernel without it, or a system
// call filter that refuses it, leaves the fence unavailable.
#include "net/process_fence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ovra {

bool process_fence_available() noexcept {
    // Thread-safe initialisation: the registration runs once.
    static const bool registered =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered;
}

void process_fence() noexcept {
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

}  // namespace ovra
