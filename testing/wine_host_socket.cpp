/*
 * Issues Linux system calls straight from Windows code to open, query and close a kernel TCP
 * listener. Each request goes through host_call, which takes pointers as integers and returns the
 * kernel's raw answer. available() must have returned true before the other functions are used,
 * because a Windows kernel gives the same instruction and numbers other meanings. The descriptor
 * belongs to the caller until close_descriptor; it is not a Winsock SOCKET.
 */
#include "testing/wine_host_socket.h"

// winsock2.h first: windows.h would otherwise pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace ovra::support::wine_host {
namespace {

// x86-64 Linux system call numbers and constants used here.
constexpr long long kSysClose = 3;
constexpr long long kSysSocket = 41;
constexpr long long kSysBind = 49;
constexpr long long kSysListen = 50;
constexpr long long kSysGetsockname = 51;
constexpr long long kSysSetsockopt = 54;
constexpr long long kSysGetsockopt = 55;
constexpr long long kAfInet = 2;
constexpr long long kSockStream = 1;
constexpr long long kSockCloexec = 02000000;
constexpr long long kSolSocket = 1;
constexpr long long kSoRcvbuf = 8;
constexpr long long kIpprotoTcp = 6;
constexpr long long kTcpMaxseg = 2;

long long host_call(long long number, long long a = 0, long long b = 0, long long c = 0, long long d = 0,
                    long long e = 0) {
    long long result;
    // The instruction itself overwrites rcx and r11, so the fourth argument travels in r10 instead
    // of rcx. The memory clobber is needed because buffers are passed as integers: without it the
    // compiler could drop or delay writes to them.
    register long long r10 asm("r10") = d;
    register long long r8 asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
}

long long address_of(const void* pointer) {
    return static_cast<long long>(reinterpret_cast<std::uintptr_t>(pointer));
}

bool set_option(long long descriptor, long long level, long long name, int value) {
    return host_call(kSysSetsockopt, descriptor, level, name, address_of(&value), sizeof(value)) == 0;
}

}  // namespace

bool available() {
    using HostVersion = void(__cdecl*)(const char** sysname, const char** release);
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return false;
    const auto host_version = reinterpret_cast<HostVersion>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_host_version")));
    if (host_version == nullptr) return false;
    const char* sysname = nullptr;
    const char* release = nullptr;
    host_version(&sysname, &release);
    // Wine also runs on other kernels, where these call numbers would be wrong.
    return sysname != nullptr && std::strcmp(sysname, "Linux") == 0;
}

long long open_listener(int receive_buffer_bytes, int max_segment_bytes, int backlog, uint16_t& port) {
    port = 0;
    const long long descriptor = host_call(kSysSocket, kAfInet, kSockStream | kSockCloexec, 0);
    if (descriptor < 0) return -1;
    if (receive_buffer_bytes > 0) (void)set_option(descriptor, kSolSocket, kSoRcvbuf, receive_buffer_bytes);
    if (max_segment_bytes > 0) (void)set_option(descriptor, kIpprotoTcp, kTcpMaxseg, max_segment_bytes);
    // struct sockaddr_in in the kernel's layout: family, port, address.
    unsigned char address[16] = {static_cast<unsigned char>(kAfInet), 0, 0, 0, 127, 0, 0, 1};
    unsigned int length = sizeof(address);
    // Port 0 makes bind choose a free port, which getsockname then writes into the same buffer.
    // The first failure skips the remaining calls.
    if (host_call(kSysBind, descriptor, address_of(address), sizeof(address)) != 0 ||
        host_call(kSysGetsockname, descriptor, address_of(address), address_of(&length)) != 0 ||
        host_call(kSysListen, descriptor, backlog) != 0) {
        close_descriptor(descriptor);
        return -1;
    }
    // The port is in network byte order: bytes 156 and 64 give 156 * 256 + 64 = 40000.
    port = static_cast<uint16_t>(address[2] << 8 | address[3]);
    return descriptor;
}

int receive_buffer(long long descriptor) {
    int value = 0;
    unsigned int length = sizeof(value);
    if (host_call(kSysGetsockopt, descriptor, kSolSocket, kSoRcvbuf, address_of(&value),
                  address_of(&length)) != 0) {
        return -1;
    }
    // Linux doubles the size it is asked for, so a request of 8192 normally reads back as 16384.
    return value;
}

void close_descriptor(long long descriptor) {
    if (descriptor >= 0) (void)host_call(kSysClose, descriptor);
}

}  // namespace ovra::support::wine_host
