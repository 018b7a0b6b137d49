/*
 * Stands between the engine and the system's sockets: the engine's calls arrive here and go on to
 * the functions of the same name in os, unless a scripted fault changes the outcome. A test sets
 * the faults with script(); the scriptable calls then ask pick(), which counts the call and copies
 * out the first fault that applies, and the caller plays it. Startup, cleanup, address parsing,
 * raising a wake-up and closing go straight through. The script and its counts share one mutex,
 * while the two counts of open handles are atomics that outlive each script. Polls have the widest
 * choice of faults, some of which need real but broken sockets, built here over loopback.
 */
#include "fault_injecting_sockets.h"

#ifdef _WIN32
#include <winsock2.h>

#include "net/windows/win_socket_testing.h"
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/posix/posix_socket_testing.h"
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace ovra::net {
namespace faults {
namespace {

// One fault with its own progress. The count belongs to the entry, not to the kind of call, so two
// faults on the same kind keep separate skip and times windows.
struct Armed {
    Fault fault;
    unsigned seen = 0;  // matching calls so far
};

struct Script {
    std::mutex mutex;  // guards everything in Script
    std::vector<Armed> faults;
    // Indexed by the value of Call. The size comes from Call::resolve, so a kind added after that
    // one needs kCallKinds changed too, or its count lands outside the array.
    unsigned calls[kCallKinds] = {};
    unsigned played = 0;
};

// A function-local static is built on first use, and by one thread alone even if several arrive
// together, so no initialization order between source files matters.
Script& the_script() {
    static Script script;
    return script;
}

// Written by the engine's threads through the layer, read by tests.
std::atomic<long> sockets_open{0};
std::atomic<long> wakes_open{0};

// A wake action missing here would also match polls without a wake end, and poll_socket would then
// hand them a broken one.
bool acts_on_wake(Action action) {
    return action == Action::wake_error || action == Action::wake_hang_up || action == Action::wake_closed;
}

// The fault for this call, if the script has one; counts the call. Faults
// on a poll's wake end match only polls that were given one.
bool pick(Call call, unsigned events, bool has_wake, Fault& out) {
    Script& script = the_script();
    std::lock_guard<std::mutex> lock(script.mutex);
    // Counted before any matching, so calls() includes calls that were let through and kinds that
    // have no fault.
    ++script.calls[static_cast<unsigned>(call)];
    for (Armed& armed : script.faults) {
        const Fault& fault = armed.fault;
        if (fault.call != call) continue;
        // One shared bit is enough. The short overload passes no events, so a fault on another
        // kind of call must leave its events at 0 to match.
        if (fault.events != 0 && (fault.events & events) == 0) continue;
        if (acts_on_wake(fault.action) && !has_wake) continue;
        // With skip 2 and times 3, indexes 0 and 1 are let through, 2 to 4 play the fault, and
        // from 5 on the entry is spent and the search moves to the next one. An entry that plays
        // ends the search, so later entries do not see that call: two faults on one kind with
        // default skip and times play on the first and second call in turn.
        const unsigned index = armed.seen++;
        if (index < fault.skip) continue;
        // The subtraction cannot wrap, because indexes below skip have already been passed over.
        if (fault.times != kEveryCall && index - fault.skip >= fault.times) continue;
        ++script.played;
        out = fault;
        return true;
    }
    return false;
}

bool pick(Call call, Fault& out) {
    return pick(call, 0, false, out);
}

// ---- broken wake ends -------------------------------------------------------
// Made with the system's own calls, once per process, and kept open (they
// are not counted among the layer's sockets).

#ifdef _WIN32
using Native = SOCKET;
constexpr Native kNoNative = INVALID_SOCKET;
void close_native(Native socket) {
    ::closesocket(socket);
}
#else
using Native = int;
constexpr Native kNoNative = -1;
void close_native(Native socket) {
    ::close(socket);
}
#endif

// A connected loopback pair: the connecting end and the accepted one.
bool loopback_pair(Native& connecting, Native& accepted) {
    const Native listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener == kNoNative) return false;
    sockaddr_in address;
    // The port stays zero, so bind picks a free one; getsockname then writes it back into the same
    // address, which connect uses.
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
    int length = sizeof(address);
#else
    socklen_t length = sizeof(address);
#endif
    // Both start as none, so that the checks at the end can tell how far the setup came.
    connecting = kNoNative;
    accepted = kNoNative;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        connecting = ::socket(AF_INET, SOCK_STREAM, 0);
        // Connecting before accepting works on one thread: the system completes the connection
        // against the listener's backlog, and accept then takes it from the queue.
        if (connecting != kNoNative &&
            ::connect(connecting, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            accepted = ::accept(listener, nullptr, nullptr);
        }
    }
    // The listener is needed only to make the pair; closing it leaves an accepted connection
    // intact.
    close_native(listener);
    if (accepted != kNoNative) return true;
    if (connecting != kNoNative) close_native(connecting);
    return false;
}

// An end whose peer reset the connection: an error and a hang-up.
SocketHandle make_reset_end() {
    Native end = kNoNative;
    Native peer = kNoNative;
    if (!loopback_pair(end, peer)) return kInvalidSocket;
    // Lingering switched on with a time of zero makes the close below send a reset instead of an
    // orderly end, which is what leaves an error on the other end.
    linger abort_on_close;
    abort_on_close.l_onoff = 1;
    abort_on_close.l_linger = 0;
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
                 sizeof(abort_on_close));
    close_native(peer);
    return static_cast<SocketHandle>(end);
}

// An end closed in both directions, its peer gone: a hang-up.
SocketHandle make_hung_up_end() {
    Native end = kNoNative;
    Native peer = kNoNative;
    if (!loopback_pair(end, peer)) return kInvalidSocket;
    // The peer's orderly close ends the receiving direction and the shutdown ends the sending one.
    // No linger option is set here, since a reset would add an error to the hang-up.
    close_native(peer);
#ifdef _WIN32
    ::shutdown(end, SD_BOTH);
#else
    ::shutdown(end, SHUT_RDWR);
#endif
    return static_cast<SocketHandle>(end);
}

// A handle that no open socket has: far above any descriptor the process
// opens (POSIX), a value no socket handle takes (Windows).
#ifdef _WIN32
constexpr SocketHandle kClosedHandle = 0x3FFFFFF0u;
#else
constexpr SocketHandle kClosedHandle = 1 << 29;
#endif

SocketHandle broken_wake_end(Action action) {
    // Both ends are built on the first call, whichever action asks, and reused by later polls.
    // They are never closed, so a handle stays valid for a poll still running on another thread.
    static const SocketHandle reset = make_reset_end();
    static const SocketHandle hung_up = make_hung_up_end();
    switch (action) {
        case Action::wake_error:
            return reset;
        case Action::wake_hang_up:
            return hung_up;
        default:
            return kClosedHandle;
    }
}

// A poll that sees nothing of its socket: it waits on the wake end alone,
// or sleeps, for its whole time.
int deaf_poll(SocketHandle wake, int timeout_ms, unsigned& revents, int32_t& error) {
    revents = 0;
    if (wake == kInvalidSocket) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return 0;
    }
    unsigned wake_events = 0;
    // The wake end is polled in the socket's place, so its event arrives as an ordinary one and
    // has to be translated to kPollWoken for the caller. Any positive result counts as woken; a
    // timeout or failure passes through unchanged.
    const int rc = os::poll_socket(wake, kPollReadable, kInvalidSocket, timeout_ms, wake_events, error);
    if (rc > 0) revents = kPollWoken;
    return rc;
}

}  // namespace

// Faults and counts change under one lock, so another thread never meets new faults with old
// counts. A fault picked before the change is a copy and still plays to its end.
void script(std::vector<Fault> faults) {
    Script& script = the_script();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.faults.clear();
    for (const Fault& fault : faults) script.faults.push_back(Armed{fault, 0});
    for (unsigned& count : script.calls) count = 0;
    script.played = 0;
}

void clear() {
    script({});
}

unsigned calls(Call call) {
    Script& script = the_script();
    std::lock_guard<std::mutex> lock(script.mutex);
    return script.calls[static_cast<unsigned>(call)];
}

unsigned played() {
    Script& script = the_script();
    std::lock_guard<std::mutex> lock(script.mutex);
    return script.played;
}

long open_sockets() {
    return sockets_open.load();
}

long open_wake_signals() {
    return wakes_open.load();
}

}  // namespace faults

using faults::Action;
using faults::Call;
using faults::Fault;

int32_t startup() {
    return os::startup();
}

void cleanup() noexcept {
    os::cleanup();
}

bool parse_dotted_ipv4(const char* host, uint16_t port, SocketAddress& out) {
    return os::parse_dotted_ipv4(host, port, out);
}

int32_t resolve_ipv4(const char* host, uint16_t port, std::vector<SocketAddress>& out) {
    Fault fault;
    // Any fault picked here fails the call and leaves out untouched; stall merely adds the delay
    // first. The sleep comes after pick() has released the mutex.
    if (faults::pick(Call::resolve, fault)) {
        if (fault.action == Action::stall)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
        return fault.code;
    }
    return os::resolve_ipv4(host, port, out);
}

SocketHandle open_tcp_socket(int32_t& error) {
    Fault fault;
    if (faults::pick(Call::open_socket, fault)) {
        error = fault.code;
        return kInvalidSocket;
    }
    const SocketHandle socket = os::open_tcp_socket(error);
    // Only successful opens count, to balance the decrement in close_socket.
    if (socket != kInvalidSocket) ++faults::sockets_open;
    return socket;
}

namespace {

// A call that either fails as scripted or goes to the system.
template <typename SystemCall>
int32_t fail_or(Call call, SystemCall system_call) {
    // The action is not looked at: the fault's code is the result, and output arguments captured
    // by the system call stay as they were. A code left at its default of 0 therefore reads as
    // success.
    Fault fault;
    return faults::pick(call, fault) ? fault.code : system_call();
}

}  // namespace

int32_t set_nonblocking(SocketHandle socket) {
    return fail_or(Call::set_nonblocking, [&] { return os::set_nonblocking(socket); });
}

int32_t connect_socket(SocketHandle socket, const SocketAddress& address) {
    // Unlike the calls through fail_or, the system goes first, and a scripted code replaces its
    // real result. The socket may thus be connecting or connected although the caller is told of a
    // failure.
    const int32_t code = os::connect_socket(socket, address);
    Fault fault;
    return faults::pick(Call::connect, fault) ? fault.code : code;
}

int32_t read_pending_error(SocketHandle socket, int32_t& pending) {
    return fail_or(Call::pending_error, [&] { return os::read_pending_error(socket, pending); });
}

int32_t set_receive_buffer(SocketHandle socket, uint32_t bytes) {
    return fail_or(Call::set_receive_buffer, [&] { return os::set_receive_buffer(socket, bytes); });
}

int32_t get_receive_buffer(SocketHandle socket, int32_t& bytes) {
    return fail_or(Call::get_receive_buffer, [&] { return os::get_receive_buffer(socket, bytes); });
}

int32_t enable_keepalive(SocketHandle socket) {
    return fail_or(Call::enable_keepalive, [&] { return os::enable_keepalive(socket); });
}

KeepaliveErrors tune_keepalive(SocketHandle socket, uint32_t time_ms, uint32_t interval_ms) {
    // A scripted failure fails the tuning as one call does on Windows.
    KeepaliveErrors errors{0, 0};
    // Without a fault the lambda fills the whole struct, and the assignment repeats its
    // time_error. With one, the lambda does not run and only time_error is set.
    errors.time_error = fail_or(Call::tune_keepalive, [&] {
        errors = os::tune_keepalive(socket, time_ms, interval_ms);
        return errors.time_error;
    });
    return errors;
}

int32_t set_no_delay(SocketHandle socket) {
    return fail_or(Call::set_no_delay, [&] { return os::set_no_delay(socket); });
}

int32_t open_wake_signal(WakeSignal& out) {
    Fault fault;
    if (faults::pick(Call::open_wake, fault)) {
        if (fault.action != Action::accept_never_completes) return fault.code;
#ifdef _WIN32
        // Has to be armed before the open below, which is the connection it acts on.
        testing::withhold_next_wake_connection();
#endif
    }
    const int32_t code = os::open_wake_signal(out);
    if (code == 0) ++faults::wakes_open;
    return code;
}

void raise_wake_signal(const WakeSignal& wake) noexcept {
    os::raise_wake_signal(wake);
}

void close_wake_signal(WakeSignal& wake) noexcept {
    // Tested before the close, which gets the channel by non-const reference. A channel without a
    // wait end leaves the count alone.
    if (wake.wait_end != kInvalidSocket) --faults::wakes_open;
    os::close_wake_signal(wake);
}

int poll_socket(SocketHandle socket, unsigned events, SocketHandle wake, int timeout_ms, unsigned& revents,
                int32_t& error) {
    Fault fault;
    if (!faults::pick(Call::poll, events, wake != kInvalidSocket, fault)) {
        return os::poll_socket(socket, events, wake, timeout_ms, revents, error);
    }
    switch (fault.action) {
        case Action::fail:
            error = fault.code;
            return -1;
        case Action::claim_readable:
            // Reported whatever the poll awaits, so a fault meant for read waits should name
            // kPollReadable in its events.
            revents = kPollReadable;
            return 1;
        case Action::hang_up:
            revents = kPollHangUp;
            return 1;
        case Action::deaf:
            return faults::deaf_poll(wake, timeout_ms, revents, error);
        case Action::wake_error:
        case Action::wake_hang_up:
        case Action::wake_closed:
            // The real socket is still watched, but the caller's own wake end is not part of this
            // poll, so raising it does not end the wait.
            return os::poll_socket(socket, events, faults::broken_wake_end(fault.action), timeout_ms, revents,
                                   error);
        case Action::hang_up_clearing_error:
            // Only prepares the report; the system poll after the switch delivers it.
            testing::hang_up_next_read_wait(fault.code);
            break;
        // These belong to other calls. A poll that picks one runs normally, though it counts as
        // played.
        case Action::short_send:
        case Action::accept_never_completes:
        case Action::stall:
            break;
    }
    return os::poll_socket(socket, events, wake, timeout_ms, revents, error);
}

long send_bytes(SocketHandle socket, const void* data, std::size_t length, int32_t& error) {
    Fault fault;
    if (faults::pick(Call::send, fault)) {
        if (fault.action == Action::fail) {
            error = fault.code;
            return -1;
        }
        // With bytes at 10, a send of 1000 hands over 10 and a send of 5 stays whole. The system's
        // own count is returned, so the caller sees a partial send and must continue from there.
        if (fault.action == Action::short_send && length > fault.bytes) length = fault.bytes;
    }
    return os::send_bytes(socket, data, length, error);
}

long receive_bytes(SocketHandle socket, void* buffer, std::size_t length, int32_t& error) {
    Fault fault;
    if (faults::pick(Call::receive, fault)) {
        // Nothing is read from the socket, so data already waiting is still there for the next
        // receive that reaches the system.
        error = fault.code;
        return -1;
    }
    return os::receive_bytes(socket, buffer, length, error);
}

void shutdown_both(SocketHandle socket) noexcept {
    os::shutdown_both(socket);
}

void close_socket(SocketHandle socket) noexcept {
    // Subtracts without looking at the handle, so call it once for each socket that
    // open_tcp_socket returned, and not for kInvalidSocket, or open_sockets() drifts.
    --faults::sockets_open;
    os::close_socket(socket);
}

}  // namespace ovra::net
