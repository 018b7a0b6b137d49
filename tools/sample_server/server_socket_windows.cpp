// Windows Sockets for the sample server.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "sample_server/server_socket.h"

namespace ovra::sample {

namespace {

// Reverses as_native for valid handles; kInvalidSocket turns into the all-ones value, which is
// INVALID_SOCKET.
SOCKET as_socket(NativeSocket handle) {
    return static_cast<SOCKET>(handle);
}

// SOCKET is unsigned and marks failure with INVALID_SOCKET, so the failure value is mapped by name
// to the -1 that Socket::valid() compares with.
NativeSocket as_native(SOCKET socket) {
    return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<NativeSocket>(socket);
}

void make_non_blocking(SOCKET socket) {
    u_long on = 1;
    if (::ioctlsocket(socket, FIONBIO, &on) != 0) throw SocketError("ioctlsocket", ::WSAGetLastError());
}

// An interrupted wait starts again with the full timeout, so timeout_ms bounds each WSAPoll call,
// not their sum.
Readiness wait_for(const Socket& socket, SHORT events, int timeout_ms) {
    WSAPOLLFD descriptor{};
    descriptor.fd = as_socket(socket.handle());
    descriptor.events = events;
    for (;;) {
        const int result = ::WSAPoll(&descriptor, 1, timeout_ms);
        // Errors and hang-ups count as ready, so that the next send or receive delivers the actual
        // code.
        if (result > 0) return (descriptor.revents & POLLNVAL) != 0 ? Readiness::failed : Readiness::ready;
        if (result == 0) return Readiness::timed_out;
        if (::WSAGetLastError() != WSAEINTR) return Readiness::failed;
    }
}

// Call it directly on the result of send or recv: WSAGetLastError holds the code of the thread's
// latest failure, and another socket call in between could replace it.
IoResult io_result(int result) {
    if (result > 0) return {IoResult::moved, static_cast<std::size_t>(result), 0};
    if (result == 0) return {IoResult::closed, 0, 0};
    const int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINTR) return {IoResult::would_block, 0, 0};
    return {IoResult::failed, 0, code};
}

// Winsock takes lengths as int. A plain cast would turn 3000000000 into a negative number;
// clamped, the call moves at most 2147483647 bytes and IoResult::bytes tells the caller how many
// really went.
int clamp_length(std::size_t length) {
    return length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
}

}  // namespace

SocketError::SocketError(const std::string& action, int code)
    : std::runtime_error(action + ": " + error_text(code)), code_(code) {}

bool SocketError::address_in_use() const noexcept {
    return code_ == WSAEADDRINUSE;
}

// WSAStartup returns its error code directly, and WSAGetLastError cannot be relied on before
// startup succeeds. If this throws, the destructor does not run, so WSACleanup is paired only with
// a successful startup.
SocketRuntime::SocketRuntime() {
    WSADATA data{};
    const int result = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) throw SocketError("WSAStartup", result);
}

SocketRuntime::~SocketRuntime() {
    ::WSACleanup();
}

// Socket handles need closesocket, not the C runtime's close. Resetting the handle lets the
// destructor run after an explicit close without closing twice.
void Socket::close() noexcept {
    if (handle_ != kInvalidSocket) ::closesocket(as_socket(handle_));
    handle_ = kInvalidSocket;
}

bool is_ipv4_address(const std::string& address) {
    IN_ADDR parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

Socket listen_on(const std::string& address, uint16_t port, int backlog) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    // Refuses a bad address before a socket is created.
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) throw SocketError("address", WSAEINVAL);

    // Wrapped at once, so that the throws below close it. Their code is fetched while building the
    // exception, before closesocket runs during unwinding.
    Socket socket(as_native(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    if (!socket.valid()) throw SocketError("socket", ::WSAGetLastError());
    // No other socket may take the same port while this one listens.
    const BOOL on = TRUE;
    ::setsockopt(as_socket(socket.handle()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof(on));
    // The exclusive option above has to be set before this call, since it takes effect at bind. A
    // taken port shows up here as WSAEADDRINUSE, which address_in_use() recognises.
    if (::bind(as_socket(socket.handle()), reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0) {
        throw SocketError("bind", ::WSAGetLastError());
    }
    if (::listen(as_socket(socket.handle()), backlog) != 0) throw SocketError("listen", ::WSAGetLastError());
    // With a non-blocking listener, accept returns WSAEWOULDBLOCK when no connection is waiting
    // instead of holding up the thread.
    make_non_blocking(as_socket(socket.handle()));
    return socket;
}

// Reads the port back from the system, which is needed after binding to port 0, and converts it
// from network to host byte order.
uint16_t local_port(const Socket& socket) {
    sockaddr_in where{};
    int size = sizeof(where);
    if (::getsockname(as_socket(socket.handle()), reinterpret_cast<sockaddr*>(&where), &size) != 0) {
        throw SocketError("getsockname", ::WSAGetLastError());
    }
    return ntohs(where.sin_port);
}

// On a listener, readable means that a connection is waiting to be accepted.
Readiness wait_readable(const Socket& socket, int timeout_ms) {
    return wait_for(socket, POLLRDNORM, timeout_ms);
}

Readiness wait_writable(const Socket& socket, int timeout_ms) {
    return wait_for(socket, POLLWRNORM, timeout_ms);
}

Socket accept_connection(const Socket& listener, std::string& peer) {
    sockaddr_in where{};
    int size = sizeof(where);
    const SOCKET accepted =
        ::accept(as_socket(listener.handle()), reinterpret_cast<sockaddr*>(&where), &size);
    if (accepted == INVALID_SOCKET) {
        const int code = ::WSAGetLastError();
        // WSAECONNRESET says that a client reset its connection before it was accepted; the
        // listener itself still works, so this is treated as none pending.
        if (code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAECONNRESET) return Socket();
        throw SocketError("accept", code);
    }
    // The handle has an owner before make_non_blocking can throw, so a failure there closes the
    // connection.
    Socket connection(as_native(accepted));
    make_non_blocking(accepted);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &where.sin_addr, text, sizeof(text));
    peer = std::string(text) + ":" + std::to_string(ntohs(where.sin_port));
    return connection;
}

// May send less than length, either through the clamp or because the send buffer is nearly full,
// so the caller has to go on from the returned byte count.
IoResult send_some(const Socket& socket, const char* data, std::size_t length) {
    return io_result(::send(as_socket(socket.handle()), data, clamp_length(length), 0));
}

IoResult receive_some(const Socket& socket, char* data, std::size_t length) {
    return io_result(::recv(as_socket(socket.handle()), data, clamp_length(length), 0));
}

// Codes outside the four named ones appear as numbers, because std::strerror describes errno
// values, not Winsock codes.
std::string error_text(int code) {
    switch (code) {
        case WSAEADDRINUSE:
            return "address already in use";
        case WSAEADDRNOTAVAIL:
            return "address not available on this machine";
        case WSAEACCES:
            return "permission denied";
        case WSAEINVAL:
            return "invalid argument";
        default:
            return "Windows Sockets error " + std::to_string(code);
    }
}

}  // namespace ovra::sample
