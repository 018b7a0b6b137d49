// CPU time of this whole process (user and system, every thread), for the
// benchmark's CPU shares.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace ovra::bench {

inline uint64_t process_cpu_ns() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval& value) {
        return static_cast<uint64_t>(value.tv_sec) * 1000000000ull +
               static_cast<uint64_t>(value.tv_usec) * 1000ull;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

}  // namespace ovra::bench
