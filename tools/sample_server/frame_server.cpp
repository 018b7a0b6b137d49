/*
 * Runs a TCP server that measures each client's token and then sends that client frames. listen()
 * fills two parallel vectors of sockets and port numbers, start() gives each socket an accept
 * thread, and each accepted connection gets a thread that reads the token, sends, and then holds
 * the connection open. A port's index in those vectors travels with the connection and tells the
 * payload source or feed which port is served. listen() has to come before start(), and the
 * vectors must not change while threads run, because the threads read them without a lock.
 */
#include "sample_server/frame_server.h"

#include <chrono>

#include "sample_server/frame_writer.h"
#include "sample_server/payload.h"

namespace ovra::sample {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 16;

}  // namespace

// feed_ stays empty here, and serve_connection tests feed_ to choose between generated and
// recorded messages.
FrameServer::FrameServer(ServerSettings settings, LogSink log, PayloadSource payloads)
    : settings_(std::move(settings)), log_(std::move(log)), payloads_(std::move(payloads)) {}

FrameServer::FrameServer(ServerSettings settings, LogSink log, MessageFeed feed)
    : settings_(std::move(settings)), log_(std::move(log)), feed_(std::move(feed)) {}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined here
// even when the owner did not call stop().
FrameServer::~FrameServer() {
    stop();
}

std::vector<int64_t> FrameServer::token_lengths() const {
    std::lock_guard<std::mutex> lock(tokens_mutex_);
    return token_lengths_;
}

void FrameServer::report(const std::string& line) {
    // Runs on whichever accept or connection thread reports, with no lock held here, so the sink
    // has to cope with simultaneous calls.
    if (log_) log_(line);
}

void FrameServer::listen() {
    for (const uint16_t port : settings_.ports) {
        try {
            Socket listener = listen_on(settings_.address, port, kBacklog);
            bound_ports_.push_back(local_port(listener));
            listeners_.push_back(std::move(listener));
        } catch (const SocketError& failure) {
            // One failed port undoes the ones before it, so the two vectors stay equally long and
            // a later start() has nothing to accept on.
            listeners_.clear();
            bound_ports_.clear();
            throw ServerError("cannot listen on " + settings_.address + ":" + std::to_string(port) + ": " +
                              error_text(failure.code()));
        }
    }
}

void FrameServer::start() {
    for (std::size_t i = 0; i < listeners_.size(); ++i)
        accept_threads_.emplace_back(&FrameServer::accept_loop, this, i);
}

void FrameServer::stop() {
    {
        // Without the lock, a pacing thread could test the flag, miss the notification and then
        // sleep until its deadline.
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stopping_.store(true);
    }
    stop_changed_.notify_all();
    // Accept threads go first: they use listeners_ by reference and are what adds to connections_,
    // so after this join the swap below takes the complete list.
    for (std::thread& thread : accept_threads_) thread.join();
    accept_threads_.clear();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections.swap(connections_);
    }
    for (std::thread& thread : connections) thread.join();
    listeners_.clear();
}

void FrameServer::accept_loop(std::size_t port_index) {
    const Socket& listener = listeners_[port_index];
    while (!stopping_.load()) {
        if (wait_readable(listener, kSliceMs) != Readiness::ready) continue;
        std::string peer;
        Socket connection;
        try {
            connection = accept_connection(listener, peer);
        } catch (const SocketError& failure) {
            report("port " + std::to_string(bound_ports_[port_index]) + ": " + failure.what());
            continue;
        }
        if (!connection.valid()) continue;
        // fetch_add returns the old count, so the first connection is number 1.
        const uint64_t number = connections_accepted_.fetch_add(1) + 1;
        std::lock_guard<std::mutex> lock(connections_mutex_);
        if (stopping_.load()) break;
        connections_.emplace_back(&FrameServer::serve_connection, this, port_index, number,
                                  std::move(connection), std::move(peer));
    }
}

bool FrameServer::pace_until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    // wait_until returns the predicate's value, true when stopping, hence the negation. A deadline
    // already past returns at once, so a late sender catches up without waiting.
    return !stop_changed_.wait_until(lock, deadline, [this] { return stopping_.load(); });
}

int64_t FrameServer::read_token(const Socket& connection) {
    char buffer[16384];
    int64_t received = 0;
    const bool length_known = settings_.token_bytes != kUnknownTokenBytes;
    // Matters only when the length is unknown: data pushes this deadline back, and silence up to
    // it ends the token. A client that sends nothing therefore counts as a token of 0 bytes. With
    // a known length there is no time limit.
    Clock::time_point quiet_deadline = Clock::now() + std::chrono::milliseconds(settings_.token_wait_ms);
    while (!stopping_.load()) {
        if (length_known && received >= settings_.token_bytes) break;
        const Clock::time_point now = Clock::now();
        if (!length_known && now >= quiet_deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quiet_deadline - now).count();
        // The cast above drops fractions of a millisecond, so 0.4 ms left becomes 0; adding 1
        // makes that a 1 ms wait instead of a busy loop. With 150 ms left the wait is capped at
        // kSliceMs, 100.
        const int slice = length_known ? kSliceMs : static_cast<int>(std::min<long long>(left + 1, kSliceMs));
        const Readiness readiness = wait_readable(connection, slice);
        if (readiness == Readiness::failed) return -1;
        if (readiness == Readiness::timed_out) continue;
        const IoResult result = receive_some(connection, buffer, sizeof(buffer));
        if (result.kind == IoResult::closed || result.kind == IoResult::failed) return -1;
        if (result.kind == IoResult::moved) {
            // Only the count is kept; the next read overwrites the bytes in buffer.
            received += static_cast<int64_t>(result.bytes);
            quiet_deadline = Clock::now() + std::chrono::milliseconds(settings_.token_wait_ms);
        }
    }
    return received;
}

bool FrameServer::send_all(const Socket& connection, const std::string& data, std::string& reason) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (stopping_.load()) {
            reason = "server stopping";
            return false;
        }
        const IoResult result = send_some(connection, data.data() + sent, data.size() - sent);
        if (result.kind == IoResult::moved) {
            // A send may take only part of the data, and the next one continues after what was
            // taken.
            sent += result.bytes;
        } else if (result.kind == IoResult::would_block) {
            if (wait_writable(connection, kSliceMs) == Readiness::failed) {
                reason = "connection failed";
                return false;
            }
        } else {
            reason =
                result.kind == IoResult::failed ? "send failed: " + error_text(result.code) : "client closed";
            return false;
        }
    }
    return true;
}

bool FrameServer::client_still_open(const Socket& connection) {
    char buffer[4096];
    for (;;) {
        const IoResult result = receive_some(connection, buffer, sizeof(buffer));
        // Would-block means that the pending input is used up and the connection still stands; a
        // single read could leave a close unseen behind unread data.
        if (result.kind == IoResult::would_block) return true;
        if (result.kind != IoResult::moved) return false;
    }
}

void FrameServer::serve_connection(std::size_t port_index, uint64_t number, Socket connection,
                                   std::string peer) {
    const uint16_t port = bound_ports_[port_index];
    const std::string name = "port " + std::to_string(port) + ": connection " + std::to_string(number);
    if (!settings_.quiet) report(name + " from " + peer);

    const int64_t token_bytes = read_token(connection);
    if (token_bytes < 0) {
        if (!settings_.quiet) report(name + " closed by the client before the token was complete");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(tokens_mutex_);
        token_lengths_.push_back(token_bytes);
    }
    if (!settings_.quiet) report(name + ": token of " + std::to_string(token_bytes) + " bytes received");

    const Clock::time_point begin = Clock::now();
    const uint32_t rate = settings_.messages_per_second;
    uint64_t sent = 0;
    // Stands unless a send or a check of the client replaces it, so leaving the loops because of
    // stopping_ needs no assignment.
    std::string reason = "server stopping";
    std::string frame;
    bool open = true;
    FeedMessage fed;
    while (open && !stopping_.load() && (settings_.message_count == 0 || sent < settings_.message_count)) {
        const uint64_t sequence = sent + 1;
        frame.clear();
        if (feed_) {
            // The end of the feed leaves open true, so the connection goes on to the holding loop
            // below.
            if (!feed_(port_index, sequence, fed)) break;
            if (fed.due.count() != 0 && !pace_until(begin + fed.due)) break;
            append_frame(frame, *fed.payload);
        } else {
            if (rate != 0) {
                // Due times count from begin, not from the previous message, so delays and
                // rounding do not add up: at rate 3, messages 2, 3 and 4 are due after 333333,
                // 666666 and 1000000 microseconds.
                const auto due = begin + std::chrono::microseconds(sent * 1000000 / rate);
                if (!pace_until(due)) break;
            }
            append_frame(frame, payloads_ ? payloads_(port_index, port, sequence)
                                          : numbered_payload(sequence, port, settings_.message_bytes));
        }
        if (!send_all(connection, frame, reason)) {
            open = false;
            break;
        }
        ++sent;
        messages_sent_.fetch_add(1);
        // A paced connection looks for a close after each message; an unpaced one does so after
        // every 64th, which saves a receive call per frame.
        const bool paced = feed_ ? fed.due.count() != 0 : rate != 0;
        if (paced || sent % 64 == 0) {
            open = client_still_open(connection);
            if (!open) reason = "client closed";
        }
    }

    // The count is reached: hold the connection open until either side ends it.
    while (open && !stopping_.load()) {
        const Readiness readiness = wait_readable(connection, kSliceMs);
        if (readiness == Readiness::timed_out) continue;
        if (readiness == Readiness::failed || !client_still_open(connection)) {
            reason = "client closed";
            open = false;
        }
    }
    if (!settings_.quiet)
        report(name + " ended after " + std::to_string(sent) + " messages (" + reason + ")");
}

}  // namespace ovra::sample
