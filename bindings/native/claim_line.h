/*
 * claim_line: asks for a cache line that this thread is about to write, in
 * the exclusive state, so that the write does not wait for the line to come
 * back from the core that last read it. A hint only: it never faults.
 *
 * On x86-64 this is prefetchw (a plain __builtin_prefetch for writing
 * becomes a read prefetch there unless the build targets PRFCHW; Intel
 * processors without it execute prefetchw as a no-op).
 */
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OVRA_CLAIM_LINE(address) __asm__ volatile("prefetchw %0" : : "m"(*(const char*)(address)))
#elif defined(__GNUC__) || defined(__clang__)
#define OVRA_CLAIM_LINE(address) __builtin_prefetch((address), 1, 3)
#else
#define OVRA_CLAIM_LINE(address) ((void)(address))
#endif
