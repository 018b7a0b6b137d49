// ovra_bench_sender: the one sender process behind every benchmark target.
//
//   ovra_bench_sender frames PAYLOAD COUNT CONNECTIONS RATE
//   ovra_bench_sender idle 0 0 CONNECTIONS 0
//   ovra_bench_sender zmq PAYLOAD COUNT 1 0
//
// It listens on 127.0.0.1 (a port of the system's choice), prints "port N"
// on standard output, accepts CONNECTIONS connections and writes COUNT frames
// to each: pre-built in batches of about 256 KiB when RATE is 0, else one frame
// at a time paced at RATE frames per second with the send time in the payload.
// "idle" only holds the connections; "zmq" sends the same payloads through a
// PUSH socket. Every connection is held until the receiver closes it. An alarm
// ends the process after two minutes whatever happens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef OVRA_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif

#include "bench_payload.h"
#include "testing/frame_writer.h"

namespace {

using ovra::bench::monotonic_ns;
using ovra::bench::stamp_payload;
using ovra::bench::stamp_time;

// With 16-byte payloads a frame is 20 bytes, so send_bulk packs 262144 / 20 = 13107 frames into
// one batch; with 1000-byte payloads it is 261.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr unsigned kLifetimeSeconds = 120;

// send may take only part of the buffer, so the loop moves on by what was accepted until nothing
// is left. MSG_NOSIGNAL turns a closed peer into an error return, false here, where SIGPIPE would
// otherwise end the whole process and its other connections.
bool send_all(int socket, const uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = send(socket, data, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Discards incoming bytes and returns once recv reports the peer's close or an error other than an
// interrupted call. Closing earlier would show the receiver a lost connection while it may still
// be measuring.
void wait_for_close(int socket) {
    uint8_t sink[256];
    while (true) {
        const ssize_t got = recv(socket, sink, sizeof sink, 0);
        if (got == 0 || (got < 0 && errno != EINTR)) return;
    }
}

// Builds the batch once and then rewrites only the sequence and tail of each payload, which keeps
// the sender's work per message small. The offsets rely on append_frame putting 4 bytes before the
// payload: with 16-byte payloads, frame 2 has its payload at 2 * 20 + 4 = 44.
void send_bulk(int socket, uint32_t payload_bytes, uint64_t count) {
    const std::size_t frame_bytes = 4 + payload_bytes;
    const std::size_t frames_per_batch = kBatchBytes / frame_bytes;
    ovra::support::Bytes batch;
    const ovra::support::Bytes filler = ovra::support::pattern(payload_bytes, 7);
    for (std::size_t i = 0; i < frames_per_batch; ++i) ovra::support::append_frame(batch, filler);
    uint64_t sequence = 0;
    while (sequence < count) {
        const uint64_t left = count - sequence;
        // The last batch may be short: 20000 frames of 16 bytes go out as 13107 and then 6893.
        const std::size_t frames =
            left < frames_per_batch ? static_cast<std::size_t>(left) : frames_per_batch;
        // Restamping in place is possible because send_all returns true only after the kernel has
        // taken the whole previous batch.
        for (std::size_t i = 0; i < frames; ++i) {
            stamp_payload(batch.data() + i * frame_bytes + 4, payload_bytes, sequence + i);
        }
        if (!send_all(socket, batch.data(), frames * frame_bytes)) return;
        sequence += frames;
    }
}

// Each due time is counted from the common start and not from the previous send, so one late frame
// does not shift the rest; after a delay, overdue frames go out at once until the schedule is met.
// The rate must not be 0, as it divides; run_frames sends that case to send_bulk.
void send_paced(int socket, uint32_t payload_bytes, uint64_t count, uint64_t rate) {
    ovra::support::Bytes frame;
    ovra::support::append_frame(frame, ovra::support::pattern(payload_bytes, 7));
    const uint64_t interval_ns = 1000000000ull / rate;
    const uint64_t start_ns = monotonic_ns() + 20000000ull;  // let the receiver settle
    for (uint64_t sequence = 0; sequence < count; ++sequence) {
        const uint64_t due_ns = start_ns + sequence * interval_ns;
        uint64_t now_ns = monotonic_ns();
        // Sleeping is too coarse to hit the due time, so the sleep ends about 100 microseconds
        // early and the loop below spins for the rest. A frame due in 20 ms sleeps for 19.9 ms;
        // one due within 200 microseconds only spins.
        if (due_ns > now_ns + 200000) {
            const uint64_t sleep_ns = due_ns - now_ns - 100000;
            timespec pause{static_cast<time_t>(sleep_ns / 1000000000ull),
                           static_cast<long>(sleep_ns % 1000000000ull)};
            nanosleep(&pause, nullptr);
        }
        while ((now_ns = monotonic_ns()) < due_ns) {
        }
        stamp_payload(frame.data() + 4, payload_bytes, sequence);
        // The clock is read again just before the send, so a late sender does not add to the
        // measured latency. The time fills bytes 8 to 15 and the tail the last 8, so they stay
        // apart from 24 bytes of payload up.
        stamp_time(frame.data() + 4, monotonic_ns());
        if (!send_all(socket, frame.data(), frame.size())) return;
    }
}

int listen_on_loopback() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0) {
        close(listener);
        return -1;
    }
    // Port 0 let the system choose, so the real number has to be read back. The line is printed
    // only after listen has succeeded, so a parent that reads it can connect at once, and it is
    // flushed because output to a pipe is otherwise held in a buffer.
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    return listener;
}

// Accepts every connection before the first writer starts, so no stream is sent while another is
// still being connected. Each writer thread then has one socket to itself and closes it.
int run_frames(bool idle, uint32_t payload_bytes, uint64_t count, unsigned connections, uint64_t rate) {
    const int listener = listen_on_loopback();
    if (listener < 0) return 1;
    std::vector<int> sockets;
    for (unsigned i = 0; i < connections; ++i) {
        const int peer = accept(listener, nullptr, nullptr);
        if (peer < 0) return 1;
        // Without TCP_NODELAY, small paced frames could be held back to be merged, which would
        // show up as latency.
        const int on = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const int send_buffer = 4 * 1024 * 1024;
        setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        sockets.push_back(peer);
    }
    close(listener);
    std::vector<std::thread> writers;
    for (const int peer : sockets) {
        // Captured by copy, because the loop variable peer is gone before the thread is done.
        writers.emplace_back([=] {
            if (!idle) {
                if (rate == 0) {
                    send_bulk(peer, payload_bytes, count);
                } else {
                    send_paced(peer, payload_bytes, count, rate);
                }
            }
            wait_for_close(peer);
            close(peer);
        });
    }
    for (std::thread& writer : writers) writer.join();
    return 0;
}

#ifdef OVRA_BENCH_HAVE_ZMQ
int run_zmq(uint32_t payload_bytes, uint64_t count) {
    void* context = zmq_ctx_new();
    void* push = zmq_socket(context, ZMQ_PUSH);
    // zmq_ctx_term waits for queued messages to leave, but for no more than these 30 seconds.
    const int linger_ms = 30000;
    zmq_setsockopt(push, ZMQ_LINGER, &linger_ms, sizeof linger_ms);
    if (zmq_bind(push, "tcp://127.0.0.1:*") != 0) return 1;
    char endpoint[128] = {0};
    std::size_t endpoint_size = sizeof endpoint;
    // The bind asked for any free port, so the actual one is taken from the text after the last
    // colon of the bound endpoint.
    zmq_getsockopt(push, ZMQ_LAST_ENDPOINT, endpoint, &endpoint_size);
    const char* colon = std::strrchr(endpoint, ':');
    std::printf("port %s\n", colon != nullptr ? colon + 1 : "0");
    std::fflush(stdout);
    std::vector<uint8_t> payload = ovra::support::pattern(payload_bytes, 7);
    for (uint64_t sequence = 0; sequence < count; ++sequence) {
        stamp_payload(payload.data(), payload_bytes, sequence);
        // zmq_send copies the payload into a message of its own, so the same buffer can be stamped
        // again for the next sequence. Only an interrupted call is retried.
        while (zmq_send(push, payload.data(), payload_bytes, 0) < 0) {
            if (zmq_errno() != EINTR) return 1;
        }
    }
    zmq_close(push);
    zmq_ctx_term(context);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s frames|idle|zmq PAYLOAD COUNT CONNECTIONS RATE\n", argv[0]);
        return 2;
    }
    alarm(kLifetimeSeconds);
    const std::string mode = argv[1];
    const auto payload_bytes = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const uint64_t count = std::strtoull(argv[3], nullptr, 10);
    const auto connections = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    const uint64_t rate = std::strtoull(argv[5], nullptr, 10);
    // Below 16 bytes the sequence and the tail would overlap. Leaving before any port line is
    // printed gives the parent end of file, which it treats as a failed start.
    if (mode != "idle" && (payload_bytes < ovra::bench::kMinPayloadBytes || payload_bytes > 1000)) return 2;
    if (mode == "frames" || mode == "idle") {
        return run_frames(mode == "idle", payload_bytes, count, connections, rate);
    }
#ifdef OVRA_BENCH_HAVE_ZMQ
    if (mode == "zmq") return run_zmq(payload_bytes, count);
#endif
    std::fprintf(stderr, "mode %s is not available\n", mode.c_str());
    return 2;
}
