// What the process holds, where the system tells (Linux: /proc/self).
#pragma once

#include <cstdint>

namespace ovra::soak {

// False where the counts below are not available.
bool process_resources_available();
// Open file descriptors, sockets included.
int open_descriptor_count();
// Threads of the process.
int thread_count();
// Resident memory in bytes.
uint64_t resident_bytes();

}  // namespace ovra::soak
