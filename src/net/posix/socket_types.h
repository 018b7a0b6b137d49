// POSIX socket handle type.
#pragma once

namespace ovra::net {
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
}  // namespace ovra::net
