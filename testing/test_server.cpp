/*
 * Runs a scripted TCP server on loopback for tests, and makes ports that refuse, ignore or stall
 * their clients. One thread accepts; each connection then gets a record and its own thread, which
 * runs the script chosen by its index. Scripts act through a ServerConnection, while the test
 * thread watches the records. The records and the stop flag are shared under mutex_, and their
 * changes are broadcast on changed_, on which the waits of both sides sleep. The destructor sets
 * the flag, then joins the accept thread before the connection threads.
 */
#include "testing/test_server.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#ifdef _WIN32
#include "testing/wine_host_socket.h"
#endif

namespace ovra::support {
namespace {

// Every blocking step of the server looks at stopping_ at least this often.
constexpr int kSliceMs = 20;

// The next wait in ms, or 0 once the deadline has passed, which callers take as a timeout. With 50
// ms left, successive full waits are 20, 20 and 10. Less than one millisecond rounds down to 0.
int slice_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left < kSliceMs ? static_cast<int>(left) : kSliceMs;
}

}  // namespace

// ---- ServerConnection ------------------------------------------------------

bool ServerConnection::drain() {
    uint8_t buffer[65536];
    for (;;) {
        // Reads until the socket is empty. True means the peer may send more, false that the
        // connection has ended.
        const long n = receive_some(socket_, buffer, sizeof(buffer));
        if (n > 0) {
            // Taken only for the append, not during the read, so test threads can look at the
            // records meanwhile.
            std::lock_guard<std::mutex> lock(server_.mutex_);
            Bytes& received = server_.records_[index_]->received;
            received.insert(received.end(), buffer, buffer + n);
            server_.changed_.notify_all();
            continue;
        }
        // Zero bytes and every error except would-block fall through to the lines below, so a
        // reset counts as a closed peer too.
        if (n < 0 && would_block(last_socket_error())) return true;
        std::lock_guard<std::mutex> lock(server_.mutex_);
        server_.records_[index_]->peer_closed = true;
        server_.changed_.notify_all();
        return false;
    }
}

// total counts from the start of the connection, not from this call: with 10 bytes already
// recorded, receive(14) waits for 4 more.
bool ServerConnection::receive(std::size_t total, milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(server_.mutex_);
            // Tested before the time, so bytes already recorded satisfy even a zero timeout.
            if (server_.records_[index_]->received.size() >= total) return true;
            if (server_.stopping_) return false;
        }
        const int slice = slice_until(deadline);
        if (slice == 0) return false;
        if (wait_ready(socket_, false, slice) == Readiness::ready && !drain()) {
            std::lock_guard<std::mutex> lock(server_.mutex_);
            // The last bytes before the close may have completed the total, so the size decides,
            // not the close.
            return server_.records_[index_]->received.size() >= total;
        }
    }
}

// Keeps recording what arrives; true only when the peer closed, false on timeout or server stop.
bool ServerConnection::receive_until_closed(milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!server_.stopping()) {
        const int slice = slice_until(deadline);
        if (slice == 0) return false;
        if (wait_ready(socket_, false, slice) == Readiness::ready && !drain()) return true;
    }
    return false;
}

// Records what has already arrived without waiting for more. A close is not reported to the caller
// but shows in the record.
void ServerConnection::receive_available() {
    (void)drain();
}

// False can follow a partial send: bytes already handed to the system are not taken back.
bool ServerConnection::send(const Bytes& bytes, milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (server_.stopping()) return false;
        const long n = send_some(socket_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            // The system may take fewer bytes than offered, so the next send resumes at this
            // offset.
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // A full send buffer is no failure; the loop waits for room in slices, so that it notices
        // a server stop.
        if (n < 0 && !would_block(last_socket_error())) return false;
        const int slice = slice_until(deadline);
        if (slice == 0) return false;
        (void)wait_ready(socket_, true, slice);
    }
    return true;
}

bool ServerConnection::send_in_pieces(const Bytes& bytes, std::size_t piece, milliseconds pause_between) {
    // piece must be positive, since the offset advances by it. Ten bytes in pieces of 4 go out as
    // 4, 4 and 2, with a pause after each, the last included.
    for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
        const std::size_t length = std::min(piece, bytes.size() - offset);
        if (!send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                        bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)))) {
            return false;
        }
        if (!pause(pause_between)) return false;
    }
    return true;
}

void ServerConnection::close() {
    socket_.close();
}

// The abortive option must be set before the close, so that the peer sees a reset instead of an
// orderly end.
void ServerConnection::reset() {
    if (!socket_.valid()) return;
    (void)set_abortive_close(socket_);
    socket_.close();
}

bool ServerConnection::hold() {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    // Only a release after this point ends the wait: having read 3, it waits for 4. A release
    // before the call is not remembered, and one release frees every connection holding at that
    // moment.
    const uint64_t generation = server_.release_generation_;
    server_.changed_.wait(
        lock, [this, generation] { return server_.stopping_ || server_.release_generation_ != generation; });
    return !server_.stopping_;
}

bool ServerConnection::pause(milliseconds duration) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    // wait_for returns the predicate's value, true when the server stops, so the negation gives
    // true for a pause that ran its full time. Other broadcasts only re-test the flag.
    return !server_.changed_.wait_for(lock, duration, [this] { return server_.stopping_; });
}

// ---- TestServer ------------------------------------------------------------

TestServer::TestServer(std::vector<ConnectionScript> scripts, ListenerOptions options)
    : scripts_(std::move(scripts)) {
    // run_connection indexes with size() - 1, which would wrap around on an empty list.
    if (scripts_.empty()) scripts_.push_back([](ServerConnection&) {});
    listener_ = open_tcp_socket();
    if (!listener_.valid()) {
        std::fprintf(stderr, "test server: socket failed (%d)\n", last_socket_error());
        return;
    }
    // Set before listening, because accepted sockets inherit the buffer size and the handshake
    // already advertises a window based on it.
    if (options.receive_buffer_bytes > 0) {
        (void)set_int_option(listener_, SocketOptions::kSocketLevel, SocketOptions::kReceiveBuffer,
                             options.receive_buffer_bytes);
    }
    // A negative kMaxSegment marks a platform without this option; the request is then skipped.
    if (options.max_segment_bytes > 0 && SocketOptions::kMaxSegment >= 0) {
        (void)set_int_option(listener_, SocketOptions::kTcpLevel, SocketOptions::kMaxSegment,
                             options.max_segment_bytes);
    }
    // Read back because the system may adjust the request; Linux, for one, doubles it.
    listener_receive_buffer_ =
        get_int_option(listener_, SocketOptions::kSocketLevel, SocketOptions::kReceiveBuffer);
    port_ = bind_loopback(listener_);
    // The listener must not block: a client can vanish between the readiness report and the
    // accept, which would otherwise leave accept_loop stuck and the destructor waiting.
    if (port_ == 0 || !listen_on(listener_, options.backlog) || !set_nonblocking(listener_)) {
        std::fprintf(stderr, "test server: bind/listen failed (%d)\n", last_socket_error());
        port_ = 0;
        return;
    }
    // Started last, when the listener and the scripts are complete. After a failure above no
    // thread exists and port_ is 0.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so a waiter cannot test the flag, miss the broadcast and then go to
        // sleep.
        stopping_ = true;
        changed_.notify_all();
    }
    // Not joinable when the constructor gave up early.
    if (accept_thread_.joinable()) accept_thread_.join();
    // The accept thread has ended: nobody adds to connection_threads_ now.
    for (std::thread& thread : connection_threads_) thread.join();
}

bool TestServer::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void TestServer::accept_loop() {
    while (!stopping()) {
        // The wait ends after at most one slice, so the loop sees stopping_ even when no client
        // comes.
        if (wait_ready(listener_, false, kSliceMs) != Readiness::ready) continue;
        Socket accepted = accept_connection(listener_);
        if (!accepted.valid()) continue;
        (void)set_nonblocking(accepted);
        (void)set_int_option(accepted, SocketOptions::kTcpLevel, SocketOptions::kNoDelay, 1);
        // One lock covers the record and the thread, so the index stays right and the record
        // exists before the script can touch it. A test woken by the broadcast finds both in
        // place.
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t index = records_.size();
        records_.push_back(std::make_unique<Record>());
        connection_threads_.emplace_back(
            [this, index](Socket socket) { run_connection(std::move(socket), index); }, std::move(accepted));
        changed_.notify_all();
    }
}

void TestServer::run_connection(Socket socket, std::size_t index) {
    ServerConnection connection(*this, std::move(socket), index);
    // Connections beyond the list repeat the last script: with two scripts, connection 5 runs
    // script 1. A repeated script can run on several threads at once, so any state it captures
    // needs its own protection.
    const ConnectionScript& script = scripts_[std::min(index, scripts_.size() - 1)];
    // An exception leaving a thread function would terminate the whole test process.
    try {
        script(connection);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "test server: script of connection %zu threw: %s\n", index, failure.what());
    } catch (...) {
        std::fprintf(stderr, "test server: script of connection %zu threw\n", index);
    }
    // Closed before script_done is set, so a test woken by wait_for_script_end finds the server's
    // side already closed.
    connection.close();
    std::lock_guard<std::mutex> lock(mutex_);
    records_[index]->script_done = true;
    changed_.notify_all();
}

// done runs with mutex_ held, so it must read the members directly; calling received() or
// stopping() from it would lock the mutex twice.
template <typename Predicate>
bool TestServer::wait_for_change(Predicate done, milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(); });
}

std::size_t TestServer::connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

bool TestServer::wait_for_connections(std::size_t count, milliseconds timeout) const {
    // Counts all connections accepted so far, including those whose script has ended.
    return wait_for_change([&] { return records_.size() >= count; }, timeout);
}

Bytes TestServer::received(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, since the connection thread may still be appending. An index without a connection
    // yet gives no bytes.
    return index < records_.size() ? records_[index]->received : Bytes();
}

bool TestServer::wait_for_received(std::size_t index, std::size_t bytes, milliseconds timeout) const {
    return wait_for_change(
        [&] { return index < records_.size() && records_[index]->received.size() >= bytes; }, timeout);
}

bool TestServer::wait_for_script_end(std::size_t index, milliseconds timeout) const {
    // An index not yet connected simply keeps waiting, so a test may call this before its client
    // connects.
    return wait_for_change([&] { return index < records_.size() && records_[index]->script_done; }, timeout);
}

bool TestServer::peer_closed(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set while a script reads, so a script that does not receive leaves a close
    // unnoticed.
    return index < records_.size() && records_[index]->peer_closed;
}

void TestServer::release_held() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changing the number, rather than setting a flag, lets hold() be used again without a reset
    // step.
    ++release_generation_;
    changed_.notify_all();
}

// ---- RefusedPort -----------------------------------------------------------

RefusedPort::RefusedPort() : socket_(open_tcp_socket()) {
    // Bound but never listening, so connects are refused, while the open socket keeps other
    // programs from taking the port.
    if (socket_.valid()) port_ = bind_loopback(socket_);
}

// ---- SilentPort ------------------------------------------------------------

std::unique_ptr<SilentPort> SilentPort::create(std::string& reason) {
    std::unique_ptr<SilentPort> silent(new SilentPort());
    silent->listener_ = open_tcp_socket();
    silent->port_ = silent->listener_.valid() ? bind_loopback(silent->listener_) : 0;
    if (silent->port_ == 0) {
        reason = "cannot bind a listener on 127.0.0.1";
        return nullptr;
    }
    // Attached before listening, so that no early connect request slips past the filter.
    if (attach_drop_all_filter(silent->listener_)) {
        if (listen_on(silent->listener_, 1)) return silent;
        reason = "cannot listen";
        return nullptr;
    }
    // No packet filter: a listener that never accepts, with its backlog
    // filled by completed connections, so that further requests go unanswered.
    if (!listen_on(silent->listener_, 1)) {
        reason = "cannot listen";
        return nullptr;
    }
    // A system may queue more connections than the backlog of 1 asks for, so fillers are added one
    // by one up to this bound.
    constexpr int kMostFillers = 64;
    // A loopback connect completes at once unless the backlog is full; the
    // proof waits long enough that a slow machine cannot fake a full one.
    const int pending_proof_ms = static_cast<int>(scaled(milliseconds(500)).count());
    for (int i = 0; i < kMostFillers; ++i) {
        Socket filler = open_tcp_socket();
        if (!filler.valid() || !set_nonblocking(filler) || !start_loopback_connect(filler, silent->port_)) {
            reason = "a connect to the never-accepting listener failed at once";
            return nullptr;
        }
        const Readiness ready = wait_ready(filler, true, pending_proof_ms);
        if (ready == Readiness::timed_out) return silent;  // the backlog is full; this one stays pending
        // A refused connect also ends the wait, so the pending error tells it from a completed
        // one.
        if (ready == Readiness::failed || pending_error(filler) != 0) {
            reason = "this system refuses connects to a full backlog instead of leaving them unanswered";
            return nullptr;
        }
        // Kept open so that its connection goes on occupying a backlog place.
        silent->fillers_.push_back(std::move(filler));
    }
    reason = "the backlog of a never-accepting listener did not fill up";
    return nullptr;
}

// ---- StalledListener -------------------------------------------------------

std::unique_ptr<StalledListener> StalledListener::create(std::size_t must_stall_before, std::string& reason) {
    constexpr int kSmallestSegment = 536;
    std::unique_ptr<StalledListener> stalled(new StalledListener());
#ifdef _WIN32
    if (!wine_host::available()) {
        reason = "Windows Sockets offer no TCP_MAXSEG to shrink a listener's segments";
        return nullptr;
    }
    stalled->host_descriptor_ = wine_host::open_listener(1, kSmallestSegment, 64, stalled->port_);
    if (stalled->host_descriptor_ < 0) {
        reason = "cannot make a kernel listener under Wine";
        return nullptr;
    }
#else
    stalled->listener_ = open_tcp_socket();
    const Socket& listener = stalled->listener_;
    // The requests are raised to the system's minimum receive buffer and to
    // its smallest accepted segment size.
    if (!listener.valid() ||
        !set_int_option(listener, SocketOptions::kSocketLevel, SocketOptions::kReceiveBuffer, 1) ||
        !set_int_option(listener, SocketOptions::kTcpLevel, SocketOptions::kMaxSegment, kSmallestSegment)) {
        reason = "cannot shrink the listener's receive buffer and segment size";
        return nullptr;
    }
    stalled->port_ = bind_loopback(listener);
    if (stalled->port_ == 0 || !listen_on(listener, 64)) {
        reason = "cannot listen on 127.0.0.1";
        return nullptr;
    }
#endif
    // The system may round the requested sizes up, so a real connection has to prove that sending
    // stalls before the caller's limit.
    if (!stalled->measure(must_stall_before)) {
        reason = "sends to a listener that reads nothing did not back up: " +
                 std::to_string(stalled->probe_bytes_) + " bytes went through";
        return nullptr;
    }
    return stalled;
}

StalledListener::~StalledListener() {
#ifdef _WIN32
    wine_host::close_descriptor(host_descriptor_);
#endif
}

bool StalledListener::measure(std::size_t limit) {
    constexpr int kStallProofMs = 300;
    Socket probe = open_tcp_socket();
    // The system completes the handshake for a listening socket by itself, so the probe connects
    // although nobody accepts.
    if (!probe.valid() || !set_nonblocking(probe) || !start_loopback_connect(probe, port_) ||
        wait_ready(probe, true, 5000) != Readiness::ready || pending_error(probe) != 0) {
        return false;
    }
    const Bytes chunk(65536, 0x5A);
    // Counts bytes the system took, whether in the sender's or the receiver's buffer. With a limit
    // of 1 MiB, sixteen full chunks without a stall end the loop in failure.
    while (probe_bytes_ < limit) {
        const long n = send_some(probe, chunk.data(), chunk.size());
        if (n > 0) {
            probe_bytes_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && !would_block(last_socket_error())) return false;
        // A short block is not enough: only a socket that stays unwritable for the whole proof
        // time counts as stalled. If room appears sooner, sending goes on.
        if (wait_ready(probe, true, kStallProofMs) == Readiness::timed_out) return true;
    }
    return false;
}

}  // namespace ovra::support
