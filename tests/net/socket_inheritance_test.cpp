// Windows only: the sockets that the library opens are not inherited by a
// child process (its connections and its wake-up channel), whether the system takes the no-inherit creation
// flag or refuses it (systems before Windows 7 SP1) and the handle's inherit bit is cleared afterwards.
#include <gtest/gtest.h>

// winsock2.h first: windows.h would otherwise pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include "net/socket_platform.h"
#include "net/windows/win_socket_testing.h"

namespace {

class SocketInheritance : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ovra::net::startup(), 0); }
    void TearDown() override {
        ovra::net::testing::refuse_no_inherit_flag_after(0);
        ovra::net::cleanup();
    }
};

// Whether the handle would pass to a child; fails the test when unreadable.
bool inheritable(SOCKET socket) {
    DWORD flags = 0;
    EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags)) << ::GetLastError();
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

// The check sees the bit: a socket made the plain way is inheritable.
TEST_F(SocketInheritance, PlainSocketIsInheritable) {
    const SOCKET plain = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(plain, INVALID_SOCKET) << ::WSAGetLastError();
    EXPECT_TRUE(inheritable(plain));
    ::closesocket(plain);
}

TEST_F(SocketInheritance, LibrarySocketsAreNotInheritable) {
    struct Case {
        const char* name;
        unsigned refuse_flag_after;  // 0: the system takes the flag
    };
    for (const Case& c : {Case{"flag taken", 0}, Case{"flag refused", 1}}) {
        SCOPED_TRACE(c.name);
        ovra::net::testing::refuse_no_inherit_flag_after(c.refuse_flag_after);
        int32_t error = 0;
        const ovra::net::SocketHandle socket = ovra::net::open_tcp_socket(error);
        ASSERT_NE(socket, ovra::net::kInvalidSocket) << error;
        EXPECT_FALSE(inheritable(static_cast<SOCKET>(socket)));
        // A working socket all the same.
        EXPECT_EQ(ovra::net::set_nonblocking(socket), 0);
        ovra::net::close_socket(socket);
    }
}

// The wake-up channel's two ends: one opened here, one accepted.
TEST_F(SocketInheritance, WakeSignalEndsAreNotInheritable) {
    ovra::net::WakeSignal wake;
    ASSERT_EQ(ovra::net::open_wake_signal(wake), 0);
    EXPECT_FALSE(inheritable(static_cast<SOCKET>(wake.raise_end)));
    EXPECT_FALSE(inheritable(static_cast<SOCKET>(wake.wait_end)));
    ovra::net::close_wake_signal(wake);
}

}  // namespace
