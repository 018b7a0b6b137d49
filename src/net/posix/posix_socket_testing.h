// Test hooks of the POSIX socket layer. Internal, never exported.
#pragma once

#include <cstdint>

namespace ovra::net::testing {

// Makes the next read wait report, instead of polling, a hang-up alone,
// with `pending` as the socket's pending error until that is read once,
// after which the socket's own (none) shows: what Windows reports for a
// keep-alive that ran out. 0 disarms.
void hang_up_next_read_wait(int32_t pending) noexcept;

}  // namespace ovra::net::testing
