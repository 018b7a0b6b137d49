// A seeded TCP server on 127.0.0.1 that misbehaves on purpose: one listener
// per endpoint, and on every connection a plan drawn from the seed, the port
// and the connection's accept number (its tag).
//
// Design notes
// - One accept thread per port, one thread per accepted connection. Every
//   wait runs in slices of at most 50 ms and ends once stopping_ is set, so
//   the destructor always returns promptly.
// - mutex_ guards the connection records, the token lengths, the socket and
//   thread counts and every open or close of a server socket: a caller of
//   with_counts_frozen sees the server's own share of the process's sockets
//   and threads exactly, whatever the connections are doing.
// - A record says what the server fully sent on a connection and whether it
//   saw the client close the connection after the server's own ending; the
//   soak decides from that which frames the client had to receive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_socket.h"
#include "testing/test_time.h"

namespace ovra::soak {

using support::Clock;

enum class Ending : uint32_t {
    clean_close,         // all frames, then a FIN
    close_mid_header,    // frames, 1 to 3 bytes of a header, FIN
    close_mid_payload,   // frames, a header and part of its payload, FIN
    reset,               // frames (the last maybe cut), then a reset
    overlong_header,     // frames, then a header above 1000 and some bytes, FIN
    close_at_once,       // accepted and closed without reading the token
    refuse_for_a_while,  // closed at once, and the port refuses for a while
    count
};
const char* ending_name(Ending ending);

struct ConnectionPlan {
    Ending ending = Ending::clean_close;
    bool slow_token = false;        // read the token in small pieces with pauses
    bool paced = false;             // pause between the pieces it sends
    uint32_t piece_limit = 4096;    // the largest piece of one send call
    std::vector<uint32_t> lengths;  // the complete frames, in order
};

// The plan of connection `tag` on port `endpoint`.
ConnectionPlan plan_connection(uint64_t seed, uint32_t endpoint, uint32_t tag);

struct ConnectionRecord {
    uint32_t tag = 0;
    Ending ending = Ending::clean_close;
    Clock::time_point accepted_at{};
    uint32_t frames_planned = 0;
    uint32_t frames_fully_sent = 0;     // complete frames whose every byte went out
    uint32_t non_empty_fully_sent = 0;  // of which not empty
    bool token_read = false;            // the whole token arrived
    bool all_sent = false;              // the whole plan, ending included, went out
    bool client_closed = false;         // the client's close was seen after the ending
    Clock::time_point client_closed_at{};
    bool finished = false;
};

struct ServerTotals {
    uint64_t connections = 0;
    uint64_t by_ending[static_cast<std::size_t>(Ending::count)] = {};
    uint64_t slow_token_reads = 0;
    uint64_t frames_sent = 0;
    uint64_t empty_frames_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t send_failures = 0;
};

class ChaosServer {
public:
    ChaosServer(uint64_t seed, std::size_t ports);
    ~ChaosServer();
    ChaosServer(const ChaosServer&) = delete;
    ChaosServer& operator=(const ChaosServer&) = delete;

    // False, with `error` set, when a listener could not be opened.
    bool ok(std::string& error) const;
    uint16_t port(std::size_t endpoint) const;
    // The token length that connections on this port read from now on.
    void set_token_length(std::size_t endpoint, uint32_t length);

    // The records of one port, by tag.
    std::map<uint32_t, ConnectionRecord> records(std::size_t endpoint) const;
    // Forgets finished records accepted before `before`.
    void forget_finished(Clock::time_point before);
    std::size_t live_connections() const;
    ServerTotals totals() const;

    // Runs `count` with the server's sockets and threads unchanged meanwhile;
    // passes the number of sockets and threads the server holds.
    void with_counts_frozen(const std::function<void(int sockets, int threads)>& count) const;

private:
    void accept_loop(std::size_t endpoint);
    void reap_connection_threads();
    void run_connection(std::size_t endpoint, uint32_t tag, support::Socket socket, ConnectionPlan plan,
                        uint32_t token_length);
    bool open_listener(std::size_t endpoint);
    void close_socket(support::Socket& socket, bool abortive);
    bool stopping() const { return stopping_.load(); }
    void nap(support::milliseconds duration) const;

    const uint64_t seed_;
    support::SocketRuntime runtime_;
    std::vector<support::Socket> listeners_;  // accept thread of the port, under mutex_ for open/close
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    // The accept thread reopens its listener on the same port and may record
    // an error while the soak reads both.
    std::vector<uint16_t> ports_;                                // guarded by mutex_
    std::string error_;                                          // guarded by mutex_
    std::vector<uint32_t> token_lengths_;                        // guarded by mutex_
    std::vector<std::map<uint32_t, ConnectionRecord>> records_;  // guarded by mutex_
    int sockets_ = 0;                                            // guarded by mutex_
    int threads_ = 0;                                            // guarded by mutex_
    int live_ = 0;                                               // guarded by mutex_
    ServerTotals totals_;                                        // guarded by mutex_
    std::vector<std::thread> connection_threads_;                // guarded by mutex_
    std::vector<std::thread::id> ended_threads_;                 // guarded by mutex_
    std::vector<std::thread> accept_threads_;
};

}  // namespace ovra::soak
