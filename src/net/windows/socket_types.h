// Windows Sockets handle type (SOCKET is a UINT_PTR).
#pragma once

#include <cstdint>

namespace ovra::net {
using SocketHandle = std::uintptr_t;
constexpr SocketHandle kInvalidSocket = ~static_cast<std::uintptr_t>(0);
}  // namespace ovra::net
