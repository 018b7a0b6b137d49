// The failure report of the fuzz targets: one line, then abort, so that the
// fuzzer keeps the input and a replay run fails.
#pragma once

#include <cstdio>
#include <cstdlib>

#define OVRA_FUZZ_CHECK(condition, what)                                                       \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            std::fflush(stderr);                                                               \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)
