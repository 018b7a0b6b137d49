// Dotted-text parsing and resolver lookup of IPv4 addresses. Windows Sockets
// and POSIX share these calls and records; they differ only in how a
// resolver failure becomes a Windows Sockets code.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/posix/posix_error_codes.h"
#endif

#include <cstring>

#include "net/socket_platform.h"

namespace ovra::net::os {
namespace {

static_assert(sizeof(sockaddr_in) == sizeof(SocketAddress), "sockaddr_in must be 16 bytes");

int32_t resolver_failure(int rc) {
#ifdef _WIN32
    return rc;  // getaddrinfo returns the Windows Sockets code itself
#else
    return wsa_code_from_resolver(rc, errno);
#endif
}

}  // namespace

bool parse_dotted_ipv4(const char* host, uint16_t port, SocketAddress& out) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) return false;
    std::memcpy(out.bytes, &address, sizeof(address));
    return true;
}

int32_t resolve_ipv4(const char* host, uint16_t port, std::vector<SocketAddress>& out) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const int rc = ::getaddrinfo(host, nullptr, &hints, &results);
    if (rc != 0) return resolver_failure(rc);
    struct FreeOnExit {
        addrinfo* list;
        ~FreeOnExit() { ::freeaddrinfo(list); }
    } free_on_exit{results};
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
            entry->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        sockaddr_in address;
        std::memcpy(&address, entry->ai_addr, sizeof(address));
        address.sin_port = htons(port);
        SocketAddress copy;
        std::memcpy(copy.bytes, &address, sizeof(address));
        out.push_back(copy);
    }
    return 0;
}

}  // namespace ovra::net::os
