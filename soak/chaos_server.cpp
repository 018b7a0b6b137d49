/*
 * Accepts connections on several loopback ports and breaks them on purpose. An accept loop tags
 * each connection, draws its plan and stores a record, then either ends the connection on the spot
 * or hands it to its own thread. That thread reads the token, lays out the frames and the ending
 * as one byte string, sends it in random pieces and writes back to the record how much went out.
 * These threads and the callers share records, totals and counts under mutex_, which is not
 * recursive, so a helper that locks it must be called without it. Shutdown stops the accept
 * threads before the connection threads.
 */
#include "chaos_server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <utility>

#include "soak_payload.h"
#include "testing/frame_writer.h"

namespace ovra::soak {

using support::milliseconds;
using support::Socket;

namespace {

// Also bounds how long a wait can hold up the destructor, which joins every thread.
constexpr int kSlice = 50;  // ms: the longest wait before stopping_ is looked at again

// Closes only the sending half: the peer sees the end of the stream, while this side can still
// read and so notice when the peer closes.
void shutdown_sending(const Socket& socket) {
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(socket.handle()), SD_SEND);
#else
    ::shutdown(static_cast<int>(socket.handle()), SHUT_WR);
#endif
}

// Out of 100 picks, 12 give an empty frame, 5 exactly 1000 bytes, 53 a small frame and 30 a length
// up to 1000. A non-empty frame has at least kPayloadHeaderBytes, and run_connection's 1000-byte
// payload buffer relies on the upper limit.
uint32_t frame_length(SoakRandom& random) {
    const uint32_t pick = random.below(100);
    if (pick < 12) return 0;
    if (pick < 17) return 1000;
    if (pick < 70) return random.between(kPayloadHeaderBytes, 64);
    return random.between(kPayloadHeaderBytes, 1000);
}

}  // namespace

const char* ending_name(Ending ending) {
    switch (ending) {
        case Ending::clean_close:
            return "clean close";
        case Ending::close_mid_header:
            return "close mid-header";
        case Ending::close_mid_payload:
            return "close mid-payload";
        case Ending::reset:
            return "reset";
        case Ending::overlong_header:
            return "over-long header";
        case Ending::close_at_once:
            return "accept and close at once";
        case Ending::refuse_for_a_while:
            return "refuse for a while";
        case Ending::count:
            break;
    }
    // Reached for count or a value outside the enum. The switch has no default, so a compiler can
    // warn when a new ending lacks a name.
    return "?";
}

// Depends on its arguments alone, so the same seed, port and tag give the same plan again. The
// draws come from one stream in a fixed order: adding, removing or moving one changes the plans
// that existing seeds produce.
ConnectionPlan plan_connection(uint64_t seed, uint32_t endpoint, uint32_t tag) {
    SoakRandom random(seed, 0x5e7e5, endpoint + 1, tag + 1);
    ConnectionPlan plan;
    const uint32_t pick = random.below(100);
    if (pick < 36) {
        plan.ending = Ending::clean_close;
    } else if (pick < 46) {
        plan.ending = Ending::close_mid_header;
    } else if (pick < 56) {
        plan.ending = Ending::close_mid_payload;
    } else if (pick < 66) {
        plan.ending = Ending::reset;
    } else if (pick < 76) {
        plan.ending = Ending::overlong_header;
    } else if (pick < 86) {
        plan.ending = Ending::close_at_once;
    } else if (pick < 90) {
        plan.ending = Ending::refuse_for_a_while;
    } else {
        // Together with the first branch this makes 46 of 100 connections close cleanly, 10 of
        // them always paced.
        plan.ending = Ending::clean_close;
        plan.paced = true;
    }
    plan.slow_token = random.chance(12);
    if (random.chance(15)) plan.paced = true;
    const uint32_t piece_pick = random.below(4);
    plan.piece_limit = piece_pick == 0 ? 1 : piece_pick == 1 ? 7 : piece_pick == 2 ? 600 : 8192;
    // These two endings send nothing, so lengths stays empty and the record shows no planned
    // frames.
    if (plan.ending == Ending::close_at_once || plan.ending == Ending::refuse_for_a_while) return plan;
    // Mostly short connections, sometimes long ones.
    const uint32_t frames = random.chance(20) ? random.between(200, 3000) : random.between(0, 60);
    plan.lengths.reserve(frames);
    for (uint32_t i = 0; i < frames; ++i) plan.lengths.push_back(frame_length(random));
    // A zero-length frame is never the last complete one: the soak attributes
    // empty messages to the connection of the next non-empty one.
    while (!plan.lengths.empty() && plan.lengths.back() == 0) plan.lengths.pop_back();
    return plan;
}

// If a listener fails to open, the constructor records the error and returns before starting a
// thread; callers learn of it through ok().
ChaosServer::ChaosServer(uint64_t seed, std::size_t ports)
    : seed_(seed), listeners_(ports), ports_(ports, 0), token_lengths_(ports, 0), records_(ports) {
    for (std::size_t e = 0; e < ports; ++e) {
        if (!open_listener(e)) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = "cannot open a listener on 127.0.0.1";
            return;
        }
    }
    // Threads start only after every listener is open. Holding the lock keeps each thread and its
    // count in step for with_counts_frozen; open_listener takes the same lock, so it has to run
    // before this point.
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t e = 0; e < ports; ++e) {
        accept_threads_.emplace_back([this, e] { accept_loop(e); });
        ++threads_;
    }
}

// The order matters: once the accept threads are joined, nothing can add to connection_threads_,
// so the swapped list is complete. The joins run without mutex_ because a connection thread needs
// it to finish. Listeners close last, when no thread waits on them.
ChaosServer::~ChaosServer() {
    stopping_.store(true);
    for (std::thread& thread : accept_threads_) thread.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connection_threads_);
    }
    for (std::thread& thread : connections) thread.join();
    for (Socket& listener : listeners_) listener.close();
}

// The answer can change from true to false later, when an accept thread fails to reopen its port.
bool ChaosServer::ok(std::string& error) const {
    std::lock_guard<std::mutex> lock(mutex_);
    error = error_;
    return error_.empty();
}

uint16_t ChaosServer::port(std::size_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_[endpoint];
}

// accept_loop copies the length while it accepts, so a connection accepted earlier keeps the old
// one.
void ChaosServer::set_token_length(std::size_t endpoint, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_lengths_[endpoint] = length;
}

std::map<uint32_t, ConnectionRecord> ChaosServer::records(std::size_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_[endpoint];
}

// Unfinished records stay however old they are: run_connection still writes to them through
// operator[], which would create a blank record, with tag 0, in place of an erased one.
void ChaosServer::forget_finished(Clock::time_point before) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& port_records : records_) {
        for (auto it = port_records.begin(); it != port_records.end();) {
            if (it->second.finished && it->second.accepted_at < before) {
                it = port_records.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Counts connections that have a thread; those closed at once by the accept loop never enter it.
std::size_t ChaosServer::live_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(live_);
}

ServerTotals ChaosServer::totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
}

// The callback runs with mutex_ held, so it must not call other methods of this server that lock
// it, such as totals(), and it should be brief because accepting and closing wait meanwhile.
void ChaosServer::with_counts_frozen(const std::function<void(int sockets, int threads)>& count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    count(sockets_, threads_);
}

bool ChaosServer::open_listener(std::size_t endpoint) {
    Socket listener = support::open_tcp_socket();
    if (!listener.valid()) return false;
    support::set_int_option(listener, support::SocketOptions::kSocketLevel,
                            support::SocketOptions::kReuseAddress, 1);
    // ports_ holds 0 the first time, which lets the system choose a port; on reopening it holds
    // the earlier choice, so clients find the server at the same port. port() locks mutex_, so the
    // lock is taken only further down.
    const uint16_t bound = support::bind_loopback(listener, port(endpoint));
    // The listener must not block: accept_loop accepts under mutex_, and a pending connection that
    // vanished after the wait would otherwise stall everyone who needs the lock.
    if (bound == 0 || !support::listen_on(listener, 64) || !support::set_nonblocking(listener)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    ports_[endpoint] = bound;
    listeners_[endpoint] = std::move(listener);
    ++sockets_;
    return true;
}

// An abortive close sends a reset in place of a FIN. The close and the count change share one
// lock, and an invalid socket returns early, so no socket is subtracted twice.
void ChaosServer::close_socket(Socket& socket, bool abortive) {
    if (!socket.valid()) return;
    if (abortive) support::set_abortive_close(socket);
    std::lock_guard<std::mutex> lock(mutex_);
    socket.close();
    --sockets_;
}

// Sleeps in slices so that stopping_ is seen soon: 120 ms becomes about 50, 50 and 20.
void ChaosServer::nap(milliseconds duration) const {
    const Clock::time_point end = Clock::now() + duration;
    while (!stopping() && Clock::now() < end) {
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        std::this_thread::sleep_for(std::min(left, milliseconds(kSlice)));
    }
}

// Joins threads that finish() in run_connection has listed as ended, for whichever port they
// served. They are moved out under the lock and joined after it, so nobody waits for mutex_ while
// a thread exits.
void ChaosServer::reap_connection_threads() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::thread::id id : ended_threads_) {
            const auto it = std::find_if(connection_threads_.begin(), connection_threads_.end(),
                                         [id](const std::thread& thread) { return thread.get_id() == id; });
            if (it == connection_threads_.end()) continue;
            ended.push_back(std::move(*it));
            connection_threads_.erase(it);
        }
        ended_threads_.clear();
    }
    for (std::thread& thread : ended) thread.join();
}

void ChaosServer::accept_loop(std::size_t endpoint) {
    while (!stopping()) {
        reap_connection_threads();
        // Waiting without mutex_ works because, after construction, only this thread closes or
        // replaces its port's listener.
        const support::Readiness ready = support::wait_ready(listeners_[endpoint], false, kSlice);
        if (ready != support::Readiness::ready) continue;
        Socket accepted;
        uint32_t tag = 0;
        uint32_t token_length = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            accepted = support::accept_connection(listeners_[endpoint]);
            if (!accepted.valid()) continue;
            ++sockets_;
            // The counter is shared by all ports, so a tag is unique across the server and the
            // tags of one port can have gaps.
            tag = static_cast<uint32_t>(totals_.connections++);
            token_length = token_lengths_[endpoint];
        }
        // Without this, the system could merge small pieces and hide the splits that piece_limit
        // is meant to cause.
        support::set_int_option(accepted, support::SocketOptions::kTcpLevel, support::SocketOptions::kNoDelay,
                                1);
        ConnectionPlan plan = plan_connection(seed_, static_cast<uint32_t>(endpoint), tag);
        ConnectionRecord record;
        record.tag = tag;
        record.ending = plan.ending;
        record.accepted_at = Clock::now();
        record.frames_planned = static_cast<uint32_t>(plan.lengths.size());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++totals_.by_ending[static_cast<std::size_t>(plan.ending)];
            if (plan.slow_token) ++totals_.slow_token_reads;
            // Stored before the connection thread exists, so run_connection always finds its
            // record filled in.
            records_[endpoint][tag] = record;
        }
        if (plan.ending == Ending::close_at_once || plan.ending == Ending::refuse_for_a_while) {
            const bool refuse = plan.ending == Ending::refuse_for_a_while;
            close_socket(accepted, refuse);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                records_[endpoint][tag].finished = true;
                records_[endpoint][tag].all_sent = true;
            }
            if (refuse) {
                // Nobody listens on the port for a while: connects are refused.
                close_socket(listeners_[endpoint], false);
                // A separate stream, so the length of the pause does not disturb the draws of the
                // plan or of run_connection.
                SoakRandom random(seed_, 0x4ef05e, endpoint + 1, tag + 1);
                nap(milliseconds(random.between(20, 300)));
                // Retries about every 10 ms for up to 10 seconds. Giving up ends this accept
                // thread and leaves the port closed, with the reason available from ok().
                const Clock::time_point give_up = Clock::now() + milliseconds(10000);
                while (!open_listener(endpoint)) {
                    if (stopping() || Clock::now() > give_up) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        error_ = "cannot listen on the same port again";
                        return;
                    }
                    nap(milliseconds(10));
                }
            }
            continue;
        }
        // Held while the thread is created, so its handle is in connection_threads_ before
        // finish() can list its id; otherwise reaping could miss it.
        std::lock_guard<std::mutex> lock(mutex_);
        ++threads_;
        ++live_;
        connection_threads_.emplace_back([this, endpoint, tag, token_length, plan = std::move(plan),
                                          socket = std::make_shared<Socket>(std::move(accepted))]() mutable {
            run_connection(endpoint, tag, std::move(*socket), std::move(plan), token_length);
        });
    }
}

void ChaosServer::run_connection(std::size_t endpoint, uint32_t tag, Socket socket, ConnectionPlan plan,
                                 uint32_t token_length) {
    SoakRandom random(seed_, 0xc0ec7, endpoint + 1, tag + 1);
    support::set_nonblocking(socket);
    // Every way out must call this exactly once, since it lowers live_ and threads_. close_socket
    // locks mutex_ itself and therefore comes before the lock here.
    auto finish = [&](bool abortive) {
        close_socket(socket, abortive);
        std::lock_guard<std::mutex> lock(mutex_);
        records_[endpoint][tag].finished = true;
        ended_threads_.push_back(std::this_thread::get_id());
        --live_;
        --threads_;
    };

    // The token: all of it, fast or in small pieces with pauses.
    uint8_t buffer[4096];
    uint32_t token_done = 0;
    const Clock::time_point token_deadline = Clock::now() + milliseconds(10000);
    while (token_done < token_length) {
        if (stopping() || Clock::now() > token_deadline) return finish(true);
        // Never asks for more than the rest of the token, so later client bytes stay in the
        // socket. A token length of 0 skips the loop and counts as read.
        const uint32_t want = std::min<uint32_t>(token_length - token_done,
                                                 plan.slow_token ? random.between(1, 300) : sizeof(buffer));
        const long got = support::receive_some(socket, buffer, want);
        if (got > 0) {
            token_done += static_cast<uint32_t>(got);
            if (plan.slow_token) nap(milliseconds(random.between(0, 3)));
            continue;
        }
        // The client closed or the connection failed before the whole token came; token_read stays
        // false and no frame is sent.
        if (got == 0 || !support::would_block(support::last_socket_error())) return finish(false);
        support::wait_ready(socket, false, kSlice);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_[endpoint][tag].token_read = true;
    }

    // The frames and the ending, as one byte string.
    support::Bytes bytes;
    // Offset just past each complete frame. With ends 44 and 84, 60 bytes sent mean one full
    // frame. The ending's partial frame gets no entry and so is never counted.
    std::vector<std::size_t> frame_ends;
    uint8_t payload[1000];
    for (std::size_t i = 0; i < plan.lengths.size(); ++i) {
        write_payload(payload, plan.lengths[i], tag, static_cast<uint32_t>(i));
        support::append_frame(bytes, payload, plan.lengths[i]);
        frame_ends.push_back(bytes.size());
    }
    switch (plan.ending) {
        case Ending::close_mid_header: {
            const support::Bytes header = support::frame_header(random.between(0, 1000));
            bytes.insert(bytes.end(), header.begin(), header.begin() + random.between(1, 3));
            break;
        }
        case Ending::close_mid_payload: {
            // At least one payload byte goes out and at least one is held back, so this frame can
            // never be complete. Its index continues after the last complete frame.
            const uint32_t length = random.between(kPayloadHeaderBytes + 1, 1000);
            write_payload(payload, length, tag, static_cast<uint32_t>(plan.lengths.size()));
            const support::Bytes header = support::frame_header(length);
            bytes.insert(bytes.end(), header.begin(), header.end());
            bytes.insert(bytes.end(), payload, payload + random.between(1, length - 1));
            break;
        }
        case Ending::overlong_header: {
            // Half the time the smallest length over the limit, otherwise 1002 to 0xFFFFFFFF; the
            // upper bound is lowered by one so that adding 1 cannot wrap to 0.
            const uint32_t length = random.chance(50) ? 1001u : random.between(1001, 0xFFFFFFFFu - 1) + 1;
            const support::Bytes header = support::frame_header(length);
            bytes.insert(bytes.end(), header.begin(), header.end());
            for (uint32_t i = random.below(64); i > 0; --i)
                bytes.push_back(static_cast<uint8_t>(random.next()));
            break;
        }
        case Ending::reset: {
            // Sometimes the reset cuts into the last frame, but never so that
            // the last complete frame is an empty one: empty messages are
            // told apart by the non-empty frame that follows them.
            const std::size_t n = plan.lengths.size();
            // For lengths 40, 0, 25 no cut is allowed, as it would leave the empty frame last; for
            // 40, 25 it is. plan_connection removed trailing empty frames, so the last one is
            // never empty and a cut of 1 to 3 bytes stays inside it.
            const bool may_cut = n == 1 || (n >= 2 && plan.lengths[n - 2] != 0);
            if (may_cut && random.chance(50)) bytes.resize(bytes.size() - random.between(1, 3));
            break;
        }
        default:
            break;
    }

    std::size_t sent = 0;
    bool failed = false;
    std::size_t next_end = 0;
    while (sent < bytes.size()) {
        if (stopping()) {
            failed = true;
            break;
        }
        // Pieces ignore frame borders: one may end inside a header or span several frames and the
        // ending.
        const std::size_t piece =
            std::min<std::size_t>(bytes.size() - sent, random.between(1, plan.piece_limit));
        const long put = support::send_some(socket, bytes.data() + sent, piece);
        if (put > 0) {
            sent += static_cast<std::size_t>(put);
            while (next_end < frame_ends.size() && frame_ends[next_end] <= sent) ++next_end;
            if (plan.paced && random.chance(10)) nap(milliseconds(random.between(1, 3)));
            continue;
        }
        // The send buffer is full because the client reads slowly; this is no failure, and the
        // same bytes are tried again with a newly drawn piece size.
        if (put < 0 && support::would_block(support::last_socket_error())) {
            support::wait_ready(socket, true, kSlice);
            continue;
        }
        failed = true;
        break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ConnectionRecord& record = records_[endpoint][tag];
        // Counts what the local socket accepted, not what the client received; a reset can still
        // discard some of it. For lengths 40, 0, 25 sent in full this gives 3 frames, 2 of them
        // non-empty.
        record.frames_fully_sent = static_cast<uint32_t>(next_end);
        record.non_empty_fully_sent =
            static_cast<uint32_t>(next_end - static_cast<std::size_t>(std::count(
                                                 plan.lengths.begin(), plan.lengths.begin() + next_end, 0u)));
        record.all_sent = !failed;
        totals_.frames_sent += next_end;
        totals_.bytes_sent += sent;
        totals_.empty_frames_sent +=
            static_cast<uint64_t>(std::count(plan.lengths.begin(), plan.lengths.begin() + next_end, 0u));
        if (failed) ++totals_.send_failures;
    }
    // Neither case waits for the client, so client_closed stays false. A failed send closes
    // normally unless the plan was a reset.
    if (failed || plan.ending == Ending::reset) return finish(plan.ending == Ending::reset);

    // A FIN, then wait for the client to close its side (or reset).
    shutdown_sending(socket);
    // Discards what the client still sends. There is no time limit: the loop ends when the client
    // closes, the connection fails or the server stops, and in the last case client_closed stays
    // false.
    while (!stopping()) {
        const long got = support::receive_some(socket, buffer, sizeof(buffer));
        if (got > 0) continue;
        if (got < 0 && support::would_block(support::last_socket_error())) {
            support::wait_ready(socket, false, kSlice);
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        records_[endpoint][tag].client_closed = true;
        records_[endpoint][tag].client_closed_at = Clock::now();
        break;
    }
    finish(false);
}

}  // namespace ovra::soak
