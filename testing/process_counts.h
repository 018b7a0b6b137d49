// What this process holds, to see that nothing is left behind: threads,
// open descriptors or handles, resident memory. Linux counts /proc/self;
// Windows asks about the process's own threads and handle values only.
#pragma once

#include <cstdint>

namespace ovra::support {

// False where the thread and handle counts are not available.
bool process_counts_available();
// Threads of the process; -1 where the system does not tell.
int thread_count();
// Open file descriptors (Linux) or handles (Windows), sockets included; -1
// where the system does not tell. On Windows each handle value is tried
// (GetHandleInformation): Wine answers GetProcessHandleCount with 0.
int handle_count();
// Resident memory in bytes; 0 where the system does not tell.
uint64_t resident_bytes();

}  // namespace ovra::support
