// Windows build running under Wine on Linux: a listening socket made with the
// Linux kernel's own system calls. Wine's Winsock does not pass TCP_MAXSEG
// through, and without a small segment size a sender's buffer grows to
// megabytes on loopback; a kernel socket made directly takes the option.
// Winsock sockets of the same process (and the library's) reach it like any
// other listener on 127.0.0.1, since Wine's sockets are the kernel's.
#pragma once

#include <cstdint>

namespace ovra::support::wine_host {

// True when this Windows program runs under Wine on a Linux kernel.
bool available();

// A kernel TCP listener on 127.0.0.1 with SO_RCVBUF and TCP_MAXSEG set
// before listen (0 leaves an option alone). Returns the descriptor, or -1;
// `port` receives the bound port.
long long open_listener(int receive_buffer_bytes, int max_segment_bytes, int backlog, uint16_t& port);
// SO_RCVBUF of a kernel socket, or -1.
int receive_buffer(long long descriptor);
void close_descriptor(long long descriptor);

}  // namespace ovra::support::wine_host
