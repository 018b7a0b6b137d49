// The process-wide fence on Linux: membarrier's private expedited command,
// which the process registers for once. A kernel without it, or a system
// call filter that refuses it, leaves the fence unavailable.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "net/process_fence.h"

namespace ovra {
namespace {

long membarrier(int command) noexcept {
    return syscall(SYS_membarrier, command, 0, 0);
}

}  // namespace

bool process_fence_available() noexcept {
    // Thread-safe initialisation: the registration runs once.
    static const bool registered = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    return registered;
}

void process_fence() noexcept {
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
    // A child of fork starts unregistered, although it inherits the flag
    // above: register it, then try again; the global command, slower but
    // needing no registration, is the last resort.
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
        membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
        return;
    }
    membarrier(MEMBARRIER_CMD_GLOBAL);
}

}  // namespace ovra
