// The sample server's engine: listeners on one to three ports and one thread
// per connection that reads the token (reporting only its length) and then
// sends numbered frames at the chosen rate and count.
//
// Threads: the owner (listen, start, stop), one accept thread per port and one
// thread per connection. stopping_ is set by stop() under stop_mutex_ and
// broadcast on stop_changed_, which every pacing wait uses, so no thread sleeps
// through a stop; socket waits are sliced at kSliceMs and test the flag
// between slices. connections_ is guarded by connections_mutex_ and
// token_lengths_ by tokens_mutex_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sample_server/server_options.h"
#include "sample_server/server_socket.h"

namespace ovra::sample {

// The payload of message sequence (from 1) of a connection on the port with
// this index (into ServerSettings::ports) and number.
using PayloadSource = std::function<std::string(std::size_t port_index, uint16_t port, uint64_t sequence)>;

// A recorded feed (--replay): message sequence (from 1) of a connection on
// the port with this index, and when it is due after the token arrived;
// false after the last one.
struct FeedMessage {
    const std::string* payload = nullptr;
    std::chrono::nanoseconds due{0};
};
using MessageFeed = std::function<bool(std::size_t port_index, uint64_t sequence, FeedMessage& message)>;

// Receives every line the server reports (without a line end).
using LogSink = std::function<void(const std::string& line)>;

// A listen that failed: the message names the address, the port and the cause.
class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FrameServer {
public:
    // settings.ports holds one to three ports. Without a payload source the
    // numbered messages of payload.h of settings.message_bytes are sent.
    FrameServer(ServerSettings settings, LogSink log, PayloadSource payloads = {});
    // Serves each connection the feed's messages at their due times instead
    // (the rate, size and count of settings do not apply), then holds it open.
    FrameServer(ServerSettings settings, LogSink log, MessageFeed feed);
    ~FrameServer();
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    // Binds and listens on every port, in order. Throws ServerError.
    void listen();
    // The ports listened on, in the order given (0 replaced by the port taken).
    const std::vector<uint16_t>& bound_ports() const { return bound_ports_; }
    // Starts accepting connections.
    void start();
    // Ends every connection and thread; idempotent.
    void stop();

    uint64_t connections_accepted() const { return connections_accepted_.load(); }
    uint64_t messages_sent() const { return messages_sent_.load(); }
    // The token length of every connection whose token was complete, in the
    // order the tokens completed.
    std::vector<int64_t> token_lengths() const;

private:
    static constexpr int kSliceMs = 100;

    void accept_loop(std::size_t port_index);
    void serve_connection(std::size_t port_index, uint64_t number, Socket connection, std::string peer);
    // Reads the token; returns its length, or -1 when the connection ended.
    int64_t read_token(const Socket& connection);
    // Sends all of data; false when the connection ended or the server stops.
    bool send_all(const Socket& connection, const std::string& data, std::string& reason);
    // Drains whatever the client sent; false when it closed the connection.
    bool client_still_open(const Socket& connection);
    // Waits until deadline unless the server stops; false when it stops.
    bool pace_until(std::chrono::steady_clock::time_point deadline);
    void report(const std::string& line);

    const ServerSettings settings_;
    const LogSink log_;
    const PayloadSource payloads_;
    const MessageFeed feed_;

    std::vector<Socket> listeners_;
    std::vector<uint16_t> bound_ports_;
    std::vector<std::thread> accept_threads_;

    std::atomic<bool> stopping_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;

    std::mutex connections_mutex_;
    std::vector<std::thread> connections_;  // guarded by connections_mutex_

    mutable std::mutex tokens_mutex_;
    std::vector<int64_t> token_lengths_;  // guarded by tokens_mutex_

    std::atomic<uint64_t> connections_accepted_{0};
    std::atomic<uint64_t> messages_sent_{0};
};

}  // namespace ovra::sample
