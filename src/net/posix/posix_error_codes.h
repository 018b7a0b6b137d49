// Translation of errno and resolver codes to the Windows Sockets values that
// the library reports on every platform.
#pragma once

#include <cstdint>

namespace ovra::net {

// The Windows Sockets code for an errno value. An errno without a Windows
// Sockets counterpart is reported as 10107 (WSASYSCALLFAILURE).
int32_t wsa_code_from_errno(int error_number) noexcept;

// The Windows Sockets code for a getaddrinfo result (EAI_SYSTEM uses errno).
int32_t wsa_code_from_resolver(int resolver_code, int error_number) noexcept;

}  // namespace ovra::net
