/*
 * Turns errno values and getaddrinfo results into Windows Sockets numbers. Errno values are looked
 * up in a table; resolver results go through a switch, which hands EAI_SYSTEM on to that table.
 * Neither function keeps state, and both have a fallback code for values they do not list.
 */
#include "net/posix/posix_error_codes.h"

#include <netdb.h>

#include <cerrno>

namespace ovra::net {
namespace {

// native takes its number from the platform's headers, while wsa is the same everywhere.
struct CodePair {
    int native;
    int32_t wsa;
};

constexpr int32_t kSystemCallFailure = 10107;  // WSASYSCALLFAILURE

// One table for every errno the socket calls can report.
constexpr CodePair kErrnoTable[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},          {EPERM, 10013},
    {EFAULT, 10014},       {EINVAL, 10022},          {EMFILE, 10024},          {ENFILE, 10024},
    {EWOULDBLOCK, 10035},  {EAGAIN, 10035},          {EINPROGRESS, 10036},     {EALREADY, 10037},
    {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},     {ENETUNREACH, 10051},     {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {EPIPE, 10054},           {ENOBUFS, 10055},         {ENOMEM, 10055},
    {EISCONN, 10056},      {ENOTCONN, 10057},        {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},    {ELOOP, 10062},           {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
};

}  // namespace

// Zero is not in the table and would come back as 10107, so callers test for success first, as
// read_pending_error does.
int32_t wsa_code_from_errno(int error_number) noexcept {
    for (const CodePair& pair : kErrnoTable) {
        // The first match wins, so two names with one number, as EWOULDBLOCK and EAGAIN have on
        // Linux, do no harm; as switch cases they would not compile.
        if (pair.native == error_number) return pair.wsa;
    }
    return kSystemCallFailure;
}

int32_t wsa_code_from_resolver(int resolver_code, int error_number) noexcept {
    switch (resolver_code) {
        case 0:
            return 0;
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return 11001;  // WSAHOST_NOT_FOUND
        case EAI_AGAIN:
            return 11002;  // WSATRY_AGAIN
        case EAI_FAIL:
            return 11003;  // WSANO_RECOVERY
        case EAI_MEMORY:
            return 8;  // WSA_NOT_ENOUGH_MEMORY
        case EAI_FAMILY:
            return 10047;  // WSAEAFNOSUPPORT
        case EAI_SOCKTYPE:
            return 10044;  // WSAESOCKTNOSUPPORT
        case EAI_SERVICE:
            return 10109;  // WSATYPE_NOT_FOUND
        case EAI_BADFLAGS:
            return 10022;  // WSAEINVAL
        case EAI_SYSTEM:
            // Only here does error_number matter, so it must be errno as getaddrinfo left it:
            // EMFILE, for example, gives 10024.
            return wsa_code_from_errno(error_number);
        default:
            return 11003;
    }
}

}  // namespace ovra::net
