// The test command's hermetic namespace as the platform's resolver sees it
// (glibc on Linux, Winsock under Wine): the names in tests/hermetic/hosts and
// nothing else, asked the way the library asks (IPv4, stream, TCP, no flags).
// Outside the namespace nothing is resolved at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>

#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace {

struct Resolved {
    int error = 0;
    std::vector<std::string> addresses;
};

Resolved resolve_ipv4(const char* host) {
    addrinfo hints;
    // getaddrinfo requires the unused hint fields to be zero or null.
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Without a socket type, glibc returns an address once for each type, and the exact list
    // comparison in the test would fail.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    Resolved resolved;
    resolved.error = getaddrinfo(host, nullptr, &hints, &list);
    // The list has meaning only when the call succeeded, so the error is tested before an entry is
    // read. AF_INET in the hints makes the cast to sockaddr_in valid.
    for (const addrinfo* entry = list; resolved.error == 0 && entry != nullptr; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) {
            resolved.addresses.push_back(text);
        }
    }
    if (list != nullptr) freeaddrinfo(list);
    return resolved;
}

class HermeticNames : public ::testing::Test {
protected:
    void SetUp() override {
        const char* hermetic = std::getenv("OVRA_TEST_HERMETIC_DNS");
        if (hermetic == nullptr || std::strcmp(hermetic, "1") != 0) {
            GTEST_SKIP() << "not inside the test command's hermetic namespace (OVRA_TEST_HERMETIC_DNS unset)";
        }
#if defined(_WIN32)
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        // Reached only when WSAStartup succeeded, since ASSERT_EQ returns from SetUp on failure.
        // TearDown runs even after a skip or a failed SetUp, and WSACleanup must pair with a
        // successful start.
        winsock_started_ = true;
#endif
    }

    void TearDown() override {
#if defined(_WIN32)
        if (winsock_started_) WSACleanup();
#endif
    }

#if defined(_WIN32)
private:
    bool winsock_started_ = false;
#endif
};

struct NameCase {
    const char* host;
    std::vector<std::string> expected;  // empty: the name must not resolve
};

TEST_F(HermeticNames, ResolveFromTheHostsFileOnly) {
    const NameCase cases[] = {
        {"ovra-local.test", {"127.0.0.1"}},
        {"ovra-multi.test", {"127.0.0.2", "127.0.0.3"}},
        {"ovra-v6only.test", {}},
        {"ovra-missing.test", {}},
    };
    for (const NameCase& name : cases) {
        const Resolved resolved = resolve_ipv4(name.host);
        // Which error comes back differs between resolvers, so a name that must fail only needs
        // one that is not 0.
        if (name.expected.empty()) {
            EXPECT_NE(resolved.error, 0)
                << name.host << " resolved to " << resolved.addresses.size() << " IPv4 addresses";
        } else {
            EXPECT_EQ(resolved.error, 0) << name.host;
            EXPECT_EQ(resolved.addresses, name.expected) << name.host;
        }
    }
}

}  // namespace
