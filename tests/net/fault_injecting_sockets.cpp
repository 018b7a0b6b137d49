#include "fault_injecting_sockets.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace ovra::net {
namespace faults {
namespace {

struct Armed {
    Fault fault;
    unsigned seen = 0;  // matching calls so far
};

struct Script {
    std::mutex mutex;  // guards everything in Script
    std::vector<Armed> faults;
    unsigned calls[kCallKinds] = {};
    unsigned played = 0;
};

Script& the_script() {
    static Script script;
    return script;
}

// Written by the engine's threads through the layer, read by tests.
std::atomic<long> sockets_open{0};
std::atomic<long> wakes_open{0};

// The fault for this call, if the script has one; counts the call.
bool pick(Call call, unsigned events, Fault& out) {
    Script& script = the_script();
    std::lock_guard<std::mutex> lock(script.mutex);
    ++script.calls[static_cast<unsigned>(call)];
    for (Armed& armed : script.faults) {
        const Fault& fault = armed.fault;
        if (fault.call != call) continue;
        if (fault.events != 0 && (fault.events & events) == 0) continue;
        const unsigned index = armed.seen++;
        if (index < fault.skip) continue;
        if (fault.times != kEveryCall && index - fault.skip >= fault.times) continue;
        ++script.played;
        out = fault;
        return true;
    }
    return false;
}

bool pick(Call call, Fault& out) {
    return pick(call, 0, out);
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
    const int rc = os::poll_socket(wake, kPollReadable, kInvalidSocket, timeout_ms, wake_events, error);
    if (rc > 0) revents = kPollWoken;
    return rc;
}

}  // namespace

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
    return os::resolve_ipv4(host, port, out);
}

SocketHandle open_tcp_socket(int32_t& error) {
    Fault fault;
    if (faults::pick(Call::open_socket, fault)) {
        error = fault.code;
        return kInvalidSocket;
    }
    const SocketHandle socket = os::open_tcp_socket(error);
    if (socket != kInvalidSocket) ++faults::sockets_open;
    return socket;
}

namespace {

// A call that either fails as scripted or goes to the system.
template <typename SystemCall>
int32_t fail_or(Call call, SystemCall system_call) {
    Fault fault;
    return faults::pick(call, fault) ? fault.code : system_call();
}

}  // namespace

int32_t set_nonblocking(SocketHandle socket) {
    return fail_or(Call::set_nonblocking, [&] { return os::set_nonblocking(socket); });
}

int32_t connect_socket(SocketHandle socket, const SocketAddress& address) {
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
    if (faults::pick(Call::open_wake, fault)) return fault.code;
    const int32_t code = os::open_wake_signal(out);
    if (code == 0) ++faults::wakes_open;
    return code;
}

void raise_wake_signal(const WakeSignal& wake) noexcept {
    os::raise_wake_signal(wake);
}

void close_wake_signal(WakeSignal& wake) noexcept {
    if (wake.wait_end != kInvalidSocket) --faults::wakes_open;
    os::close_wake_signal(wake);
}

int poll_socket(SocketHandle socket, unsigned events, SocketHandle wake, int timeout_ms, unsigned& revents,
                int32_t& error) {
    Fault fault;
    if (!faults::pick(Call::poll, events, fault)) {
        return os::poll_socket(socket, events, wake, timeout_ms, revents, error);
    }
    switch (fault.action) {
        case Action::fail:
            error = fault.code;
            return -1;
        case Action::claim_readable:
            revents = kPollReadable;
            return 1;
        case Action::hang_up:
            revents = kPollHangUp;
            return 1;
        case Action::deaf:
            return faults::deaf_poll(wake, timeout_ms, revents, error);
        case Action::short_send:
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
        if (fault.action == Action::short_send && length > fault.bytes) length = fault.bytes;
    }
    return os::send_bytes(socket, data, length, error);
}

long receive_bytes(SocketHandle socket, void* buffer, std::size_t length, int32_t& error) {
    Fault fault;
    if (faults::pick(Call::receive, fault)) {
        error = fault.code;
        return -1;
    }
    return os::receive_bytes(socket, buffer, length, error);
}

void shutdown_both(SocketHandle socket) noexcept {
    os::shutdown_both(socket);
}

void close_socket(SocketHandle socket) noexcept {
    --faults::sockets_open;
    os::close_socket(socket);
}

}  // namespace ovra::net
