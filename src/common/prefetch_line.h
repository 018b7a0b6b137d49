// A request for one cache line that the caller will read soon. An asm
// statement on x86-64, since GCC dropped __builtin_prefetch from the ring's
// consumer (a prefetch whose address it selects).
#pragma once

namespace ovra {

inline void prefetch_line_for_reading(const void* address) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ __volatile__("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address, 0, 3);
#endif
}

}  // namespace ovra
