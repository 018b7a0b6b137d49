// A TCP server on 127.0.0.1 that runs inside the test process and plays a
// script on every connection it accepts.
//
// Design notes
// - The constructor binds port 0, reads the real port back and listens
//   before it returns: a constructed server is ready, and a connect made
//   after construction is queued by the system even before the accept thread
//   picks it up.
// - One accept thread, and one thread per accepted connection running that
//   connection's script. Scripts talk to their peer through
//   ServerConnection; everything they receive is recorded per connection,
//   under the server's mutex, for the test thread to wait on and inspect.
// - Every wait of a script runs in short slices and ends early once the
//   destructor has set stopping_ (under the mutex, with a broadcast), so a
//   server is always torn down promptly, whatever its scripts were doing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/frame_writer.h"
#include "testing/test_socket.h"
#include "testing/test_time.h"

namespace ovra::support {

// How long a script step waits by default before it gives up.
constexpr milliseconds kScriptStepTimeout{10000};

// Options applied to the listener before it listens; accepted connections
// inherit them.
struct ListenerOptions {
    int receive_buffer_bytes = 0;  // SO_RCVBUF; 0 leaves the system default
    int max_segment_bytes = 0;     // TCP_MAXSEG; 0 leaves the system default
    int backlog = 64;

    // The smallest receive window the system allows, for a server that stops
    // reading: a client's send then backs up after a few kilobytes.
    static ListenerOptions small_window() {
        ListenerOptions options;
        options.receive_buffer_bytes = 1;  // raised to the system's minimum
        options.max_segment_bytes = 536;
        return options;
    }
};

class TestServer;

// One accepted connection, as its script sees it. Every step ends early,
// returning false, when the server is being destroyed.
class ServerConnection {
public:
    // Zero-based position of this connection in the order of acceptance.
    std::size_t index() const noexcept { return index_; }

    // Reads and records until `total` bytes have arrived on this connection
    // in all. False on timeout, peer close, error or server stop.
    bool receive(std::size_t total, milliseconds timeout = kScriptStepTimeout);
    // Reads and records until the peer closes or resets the connection.
    bool receive_until_closed(milliseconds timeout = kScriptStepTimeout);
    // Records whatever has already arrived, without waiting.
    void receive_available();

    // Sends all bytes, in as many send calls as the socket needs.
    bool send(const Bytes& bytes, milliseconds timeout = kScriptStepTimeout);
    // One send call per `piece` bytes, pausing after each so that the pieces
    // travel separately (TCP_NODELAY is set on every accepted socket).
    bool send_in_pieces(const Bytes& bytes, std::size_t piece, milliseconds pause = milliseconds(2));

    // Closes with a FIN. Unread bytes make the system send a reset instead,
    // so read the token first when the peer should see a clean close.
    void close();
    // SO_LINGER {1, 0}, then close: the peer sees a reset.
    void reset();
    // Keeps the connection open and reads nothing until the test calls
    // TestServer::release_held() or the server stops. True on release.
    bool hold();
    // Waits without reading (a server-side pause); false if the server stops.
    bool pause(milliseconds duration);

private:
    friend class TestServer;
    ServerConnection(TestServer& server, Socket socket, std::size_t index)
        : server_(server), socket_(std::move(socket)), index_(index) {}
    // Reads what is there; false when the peer closed or the read failed.
    bool drain();

    TestServer& server_;
    Socket socket_;
    const std::size_t index_;
};

using ConnectionScript = std::function<void(ServerConnection&)>;

class TestServer {
public:
    // Connection i plays scripts[i]; connections beyond the list play its
    // last script. A script that returns leaves its connection to be closed
    // with a FIN (or a reset if unread bytes remain).
    explicit TestServer(std::vector<ConnectionScript> scripts, ListenerOptions options = {});
    explicit TestServer(ConnectionScript script, ListenerOptions options = {})
        : TestServer(std::vector<ConnectionScript>{std::move(script)}, options) {}
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const noexcept { return port_; }
    // SO_RCVBUF of the listener as the system reports it after the options.
    int listener_receive_buffer() const noexcept { return listener_receive_buffer_; }

    std::size_t connection_count() const;
    bool wait_for_connections(std::size_t count, milliseconds timeout) const;
    // Everything received on connection `index` so far (empty if unknown).
    Bytes received(std::size_t index) const;
    // Waits until connection `index` has received at least `bytes` bytes.
    bool wait_for_received(std::size_t index, std::size_t bytes, milliseconds timeout) const;
    // Waits until the script of connection `index` has returned.
    bool wait_for_script_end(std::size_t index, milliseconds timeout) const;
    // True once a read on connection `index` saw the peer's close or reset.
    bool peer_closed(std::size_t index) const;
    // Ends the current hold() of every connection.
    void release_held();

private:
    friend class ServerConnection;
    struct Record {
        Bytes received;
        bool peer_closed = false;
        bool script_done = false;
    };

    void accept_loop();
    void run_connection(Socket socket, std::size_t index);
    bool stopping() const;
    // Sleeps up to `slice` unless the server stops; under no lock.
    void wait_slice(milliseconds slice) const;
    // Waits under the server's lock until `done` holds after a change.
    template <typename Predicate>
    bool wait_for_change(Predicate done, milliseconds timeout) const;

    SocketRuntime runtime_;
    std::vector<ConnectionScript> scripts_;
    Socket listener_;
    uint16_t port_ = 0;
    int listener_receive_buffer_ = 0;

    // Guards everything below; changes are broadcast on changed_.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    uint64_t release_generation_ = 0;
    std::vector<std::unique_ptr<Record>> records_;
    std::vector<std::thread> connection_threads_;

    std::thread accept_thread_;
};

// Scripts that many tests need.
namespace scripts {

// Closes the connection at once (a FIN; the peer should send no token).
inline ConnectionScript close_at_once() {
    return [](ServerConnection&) {};
}

// Reads a token of `length` bytes, then sends `bytes` and closes.
inline ConnectionScript read_token_send_close(std::size_t length, Bytes bytes) {
    return [length, bytes](ServerConnection& c) {
        if (c.receive(length)) c.send(bytes);
    };
}

// Reads a token of `length` bytes, sends `bytes`, then keeps the
// connection open, reading and recording, until the peer closes it.
inline ConnectionScript read_token_send_wait(std::size_t length, Bytes bytes) {
    return [length, bytes](ServerConnection& c) {
        if (c.receive(length) && c.send(bytes)) c.receive_until_closed();
    };
}

// Sends `bytes`, then resets the connection.
inline ConnectionScript send_then_reset(Bytes bytes) {
    return [bytes](ServerConnection& c) {
        c.send(bytes);
        c.pause(milliseconds(50));
        c.reset();
    };
}

// Sends `bytes`, then keeps the connection open without reading until the
// test calls release_held() or the server stops.
inline ConnectionScript send_then_hold(Bytes bytes) {
    return [bytes](ServerConnection& c) {
        c.send(bytes);
        c.hold();
    };
}

}  // namespace scripts

// A port that is bound on 127.0.0.1 but never listens: every connect to it
// is refused, and stays refused while this object lives (nobody else can
// bind the port meanwhile).
class RefusedPort {
public:
    RefusedPort();
    uint16_t port() const noexcept { return port_; }

private:
    SocketRuntime runtime_;
    Socket socket_;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 whose connection requests are never answered: a
// connect to it neither completes nor fails until the connecting side's own
// time limit runs out.
//
// Linux: a listener with a socket filter that drops every packet. Elsewhere
// (Windows, Wine): a listener that never accepts, whose backlog is filled
// one completed connection at a time until a connect stays pending.
class SilentPort {
public:
    // A silent port, or null with `reason` telling why this system cannot
    // make one.
    static std::unique_ptr<SilentPort> create(std::string& reason);
    uint16_t port() const noexcept { return port_; }

private:
    SilentPort() = default;
    SocketRuntime runtime_;
    Socket listener_;
    std::vector<Socket> fillers_;
    uint16_t port_ = 0;
};

// A listener on 127.0.0.1 that never accepts, with the smallest receive
// window the system grants and a small segment size: a connection to it
// completes, then takes only a few kilobytes, so that a large send backs up
// and stays backed up.
//
// create() measures rather than assumes: a probe connection of its own must
// stall before `must_stall_before` bytes have gone through. Linux: SO_RCVBUF
// and TCP_MAXSEG on an ordinary listener. Windows under Wine: a kernel
// listener (see wine_host_socket.h), since Wine does not pass TCP_MAXSEG on.
class StalledListener {
public:
    static std::unique_ptr<StalledListener> create(std::size_t must_stall_before, std::string& reason);
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    uint16_t port() const noexcept { return port_; }
    // Bytes the probe got through before its sends stalled.
    std::size_t probe_bytes() const noexcept { return probe_bytes_; }

private:
    StalledListener() = default;
    // Sends from a probe connection until it stalls; false if `limit` bytes
    // go through first.
    bool measure(std::size_t limit);

    SocketRuntime runtime_;
    Socket listener_;
    long long host_descriptor_ = -1;  // Wine only: the kernel listener
    uint16_t port_ = 0;
    std::size_t probe_bytes_ = 0;
};

}  // namespace ovra::support
