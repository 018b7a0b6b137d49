// One step of a busy wait: tells the processor that the loop only waits for
// another core's store, which spares the sibling hardware thread and the
// pipeline flush when that store arrives.
#pragma once

namespace ovra {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace ovra
