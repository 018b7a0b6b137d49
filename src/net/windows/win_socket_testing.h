// Test hooks of the Windows Sockets layer. Internal, never exported.
#pragma once

namespace ovra::net::testing {

// Makes the n-th following socket creation (1 = the next one) find the
// no-inherit creation flag refused, as systems before Windows 7 SP1 refuse
// it; 0 disarms.
void refuse_no_inherit_flag_after(unsigned n) noexcept;

}  // namespace ovra::net::testing
