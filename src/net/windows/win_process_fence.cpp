// No process-wide fence on Windows: FlushProcessWriteBuffers would be one,
// but Wine (where the library's Windows tests run) implements it as a stub
// that returns at once, and a protocol that trusted it there would let two
// readers into the ring together. What depends on the fence stays off.
#include "net/process_fence.h"

namespace ovra {

bool process_fence_available() noexcept {
    return false;
}

void process_fence() noexcept {}

}  // namespace ovra
