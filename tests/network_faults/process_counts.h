// Threads and open handles of this process, to see that nothing is left
// behind. Linux counts /proc/self; Windows asks the system.
#pragma once

namespace ovra::network {

// -1 where the system does not tell.
int thread_count();
// Open file descriptors (Linux) or handles (Windows), sockets included.
int handle_count();

}  // namespace ovra::network
