// Attributes for clang's thread-safety analysis (-Wthread-safety). Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define OVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so annotated declarations still compile.
#define OVRA_THREAD_ANNOTATION(x)
#endif

#define OVRA_CAPABILITY(name) OVRA_THREAD_ANNOTATION(capability(name))
#define OVRA_SCOPED_CAPABILITY OVRA_THREAD_ANNOTATION(scoped_lockable)
#define OVRA_GUARDED_BY(mutex) OVRA_THREAD_ANNOTATION(guarded_by(mutex))
// Guards the object a pointer leads to; OVRA_GUARDED_BY guards the pointer itself.
#define OVRA_PT_GUARDED_BY(mutex) OVRA_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define OVRA_REQUIRES(...) OVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the mutex, for instance because the function locks it itself.
#define OVRA_EXCLUDES(...) OVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OVRA_ACQUIRE(...) OVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OVRA_RELEASE(...) OVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define OVRA_TRY_ACQUIRE(...) OVRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Skips the function's body only; its callers are still checked.
#define OVRA_NO_THREAD_SAFETY_ANALYSIS OVRA_THREAD_ANNOTATION(no_thread_safety_analysis)
