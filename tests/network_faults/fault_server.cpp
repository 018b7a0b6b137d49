// ovra_fault_server: the server host of the network fault tests (POSIX only;
// it runs in the "server" namespace of scripts/test_network.sh).
//
//   ovra_fault_server --address IPV4 --hold-port P --stream-port Q
//
// On P every connection gets frame 1 at once and is then kept open, read and
// discarded, until the peer closes or the connection breaks: an idle
// connection for keep-alive, partitions and resets. On Q the client's token is
// three 4-byte little-endian numbers: N, K and R. The connection gets frames 1
// to N, the first K of them paced at R per second, the rest as fast as the
// network takes them, and is then kept open like one on P.
//
// One thread per connection, each with its own blocking socket; the process
// runs until it is killed. Nothing is shared between the threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/numbered_frame.h"

namespace {

uint64_t unix_now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

bool send_all(int fd, const uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receive_all(int fd, uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t got = ::recv(fd, data, length, 0);
        if (got <= 0) return false;
        data += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool send_frame(int fd, uint64_t sequence) {
    const std::vector<uint8_t> payload = ovra::network::make_frame(sequence, unix_now_ns());
    std::vector<uint8_t> wire(4 + payload.size());
    const auto length = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) wire[static_cast<std::size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    std::memcpy(wire.data() + 4, payload.data(), payload.size());
    return send_all(fd, wire.data(), wire.size());
}

void drain_until_closed(int fd) {
    uint8_t buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

void serve_hold(int fd) {
    if (send_frame(fd, 1)) drain_until_closed(fd);
    ::close(fd);
}

void serve_stream(int fd) {
    uint8_t token[12];
    if (receive_all(fd, token, sizeof token)) {
        const auto number = [&token](int at) {
            return static_cast<uint32_t>(token[at]) | static_cast<uint32_t>(token[at + 1]) << 8 |
                   static_cast<uint32_t>(token[at + 2]) << 16 | static_cast<uint32_t>(token[at + 3]) << 24;
        };
        const uint32_t count = number(0), paced = number(4), rate = number(8);
        const auto start = std::chrono::steady_clock::now();
        bool sent = true;
        for (uint64_t sequence = 1; sent && sequence <= count; ++sequence) {
            if (sequence <= paced && rate != 0) {
                std::this_thread::sleep_until(start +
                                              std::chrono::microseconds((sequence - 1) * 1000000 / rate));
            }
            sent = send_frame(fd, sequence);
        }
        if (sent) drain_until_closed(fd);
    }
    ::close(fd);
}

int listen_on(const std::string& address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void accept_loop(int listener, void (*serve)(int)) {
    while (true) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(serve, fd).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string address;
    long hold_port = 0, stream_port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--address") address = argv[i + 1];
        if (name == "--hold-port") hold_port = std::strtol(argv[i + 1], nullptr, 10);
        if (name == "--stream-port") stream_port = std::strtol(argv[i + 1], nullptr, 10);
    }
    if (address.empty() || hold_port <= 0 || hold_port > 65535 || stream_port <= 0 || stream_port > 65535) {
        std::fprintf(stderr, "usage: ovra_fault_server --address IPV4 --hold-port P --stream-port Q\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const int hold = listen_on(address, static_cast<uint16_t>(hold_port));
    const int stream = listen_on(address, static_cast<uint16_t>(stream_port));
    if (hold < 0 || stream < 0) {
        std::fprintf(stderr, "ovra_fault_server: cannot listen on %s: %s\n", address.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("listening on %s ports %ld and %ld\n", address.c_str(), hold_port, stream_port);
    std::fflush(stdout);
    std::thread(accept_loop, stream, serve_stream).detach();
    accept_loop(hold, serve_hold);
}
