// errno and resolver codes against the Windows Sockets values that the
// library reports on every platform (values of winerror.h and ws2tcpip.h).
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "net/posix/posix_error_codes.h"

namespace {

using ovra::net::wsa_code_from_errno;
using ovra::net::wsa_code_from_resolver;

TEST(PosixErrorCodes, OneTableForErrnoAndResolverCodes) {
    const struct {
        int errno_value;
        int32_t wsa;
    } errno_rows[] = {
        {EINTR, 10004},          // WSAEINTR
        {EBADF, 10009},          // WSAEBADF
        {EACCES, 10013},         // WSAEACCES
        {EINVAL, 10022},         // WSAEINVAL
        {EMFILE, 10024},         // WSAEMFILE
        {EAGAIN, 10035},         // WSAEWOULDBLOCK
        {EWOULDBLOCK, 10035},    // WSAEWOULDBLOCK
        {EINPROGRESS, 10036},    // WSAEINPROGRESS
        {EALREADY, 10037},       // WSAEALREADY
        {ENOTSOCK, 10038},       // WSAENOTSOCK
        {EMSGSIZE, 10040},       // WSAEMSGSIZE
        {ENOPROTOOPT, 10042},    // WSAENOPROTOOPT
        {EOPNOTSUPP, 10045},     // WSAEOPNOTSUPP
        {EAFNOSUPPORT, 10047},   // WSAEAFNOSUPPORT
        {EADDRINUSE, 10048},     // WSAEADDRINUSE
        {EADDRNOTAVAIL, 10049},  // WSAEADDRNOTAVAIL
        {ENETDOWN, 10050},       // WSAENETDOWN
        {ENETUNREACH, 10051},    // WSAENETUNREACH
        {ECONNABORTED, 10053},   // WSAECONNABORTED
        {ECONNRESET, 10054},     // WSAECONNRESET
        {EPIPE, 10054},          // a write to a reset connection: reported as the reset
        {ENOBUFS, 10055},        // WSAENOBUFS
        {EISCONN, 10056},        // WSAEISCONN
        {ENOTCONN, 10057},       // WSAENOTCONN
        {ETIMEDOUT, 10060},      // WSAETIMEDOUT
        {ECONNREFUSED, 10061},   // WSAECONNREFUSED
        {EHOSTDOWN, 10064},      // WSAEHOSTDOWN
        {EHOSTUNREACH, 10065},   // WSAEHOSTUNREACH
        {ENOENT, 10107},         // no counterpart: WSASYSCALLFAILURE
        {0, 10107},
    };
    for (const auto& row : errno_rows) {
        EXPECT_EQ(wsa_code_from_errno(row.errno_value), row.wsa) << "errno " << row.errno_value;
    }

    const struct {
        int resolver;
        int errno_value;
        int32_t wsa;
    } resolver_rows[] = {
        {0, 0, 0},
        {EAI_NONAME, 0, 11001},             // WSAHOST_NOT_FOUND
        {EAI_NODATA, 0, 11001},             // a name without addresses of the family
        {EAI_ADDRFAMILY, 0, 11001},         // likewise
        {EAI_AGAIN, 0, 11002},              // WSATRY_AGAIN
        {EAI_FAIL, 0, 11003},               // WSANO_RECOVERY
        {EAI_MEMORY, 0, 8},                 // WSA_NOT_ENOUGH_MEMORY
        {EAI_FAMILY, 0, 10047},             // WSAEAFNOSUPPORT
        {EAI_SOCKTYPE, 0, 10044},           // WSAESOCKTNOSUPPORT
        {EAI_SERVICE, 0, 10109},            // WSATYPE_NOT_FOUND
        {EAI_BADFLAGS, 0, 10022},           // WSAEINVAL
        {EAI_SYSTEM, ECONNREFUSED, 10061},  // the errno behind a system failure
        {EAI_SYSTEM, ENOENT, 10107},
    };
    for (const auto& row : resolver_rows) {
        EXPECT_EQ(wsa_code_from_resolver(row.resolver, row.errno_value), row.wsa)
            << "resolver " << row.resolver << " errno " << row.errno_value;
    }
}

}  // namespace
