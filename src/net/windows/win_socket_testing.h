// Test hooks of the Windows Sockets layer. Internal, never exported.
#pragma once

#include <cstdint>

namespace ovra::net::testing {

// Makes the n-th following socket creation (1 = the next one) find the
// no-inherit creation flag refused, as systems before Windows 7 SP1 refuse
// it; 0 disarms.
void refuse_no_inherit_flag_after(unsigned n) noexcept;

// Makes the next wake-up channel's raise end connect nowhere, as when
// another program takes the connection: the channel's accept then never
// completes and its time limit runs out.
void withhold_next_wake_connection() noexcept;

// Makes the next read wait report, instead of polling, what Windows reports
// for a keep-alive that ran out: a hang-up alone, with `pending` as the
// socket's pending error until that is read once, after which the socket's
// own (none) shows. 0 disarms.
void hang_up_next_read_wait(int32_t pending) noexcept;

}  // namespace ovra::net::testing
