// The sample server's sockets: the contract that server_socket_posix.cpp and
// server_socket_windows.cpp each fulfil. Error codes are the platform's own
// (errno or Windows Sockets); error_text turns them into words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ovra::sample {

// A socket handle of either platform, widened to one integer type.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kInvalidSocket = -1;

// A failed socket call: what was being done, and the platform's code.
class SocketError : public std::runtime_error {
public:
    SocketError(const std::string& action, int code);
    int code() const noexcept { return code_; }
    // True when the code says that the address and port are taken.
    bool address_in_use() const noexcept;

private:
    int code_;
};

// The socket runtime of the process (Windows Sockets startup); one per process
// for as long as sockets are in use. Does nothing on POSIX systems.
class SocketRuntime {
public:
    SocketRuntime();
    ~SocketRuntime();
    SocketRuntime(const SocketRuntime&) = delete;
    SocketRuntime& operator=(const SocketRuntime&) = delete;
};

// An owned socket, closed when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(NativeSocket handle) : handle_(handle) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : handle_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    NativeSocket handle() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != kInvalidSocket; }
    NativeSocket release() noexcept {
        const NativeSocket handle = handle_;
        handle_ = kInvalidSocket;
        return handle;
    }
    // The one platform-specific member: closesocket or close.
    void close() noexcept;

private:
    NativeSocket handle_ = kInvalidSocket;
};

enum class Readiness { ready, timed_out, failed };

// Result of one send or receive: bytes moved, or would_block, or closed (a
// receive of 0 bytes), or failed with the platform's code.
struct IoResult {
    enum Kind { moved, would_block, closed, failed } kind;
    std::size_t bytes;
    int code;
};

// True when address is dotted IPv4 text.
bool is_ipv4_address(const std::string& address);

// A non-blocking TCP listener on address (dotted IPv4) and port (0: any free
// port). Throws SocketError.
Socket listen_on(const std::string& address, uint16_t port, int backlog);

// The port that a socket is bound to. Throws SocketError.
uint16_t local_port(const Socket& socket);

// Waits at most timeout_ms for the socket to become readable or writable.
Readiness wait_readable(const Socket& socket, int timeout_ms);
Readiness wait_writable(const Socket& socket, int timeout_ms);

// Accepts one pending connection as a non-blocking socket; an invalid socket
// when none is pending. peer receives "address:port". Throws SocketError.
Socket accept_connection(const Socket& listener, std::string& peer);

IoResult send_some(const Socket& socket, const char* data, std::size_t length);
IoResult receive_some(const Socket& socket, char* data, std::size_t length);

// Words for a platform error code.
std::string error_text(int code);

}  // namespace ovra::sample
