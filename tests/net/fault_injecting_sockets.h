// The socket contract as the fault-injecting test library implements it:
// every function forwards to the system's own (ovra::net::os) unless the
// running test's script says otherwise. socket_platform.h includes this
// header in that library's build (OVRA_NET_SUBSTITUTE_HEADER), so the
// engine's calls land here; tests include it for the scripting interface.
//
// Design notes
// - One script for the whole process, replaced by each test. The engine's
//   threads and the test thread reach it under one mutex; a fault is picked
//   under the mutex and played outside it, so a sleeping poll blocks no one.
// - Each Fault matches the calls of one kind (for polls: optionally only
//   those awaiting given events), lets `skip` of them through, then acts on
//   the next `times` of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/socket_platform.h"

namespace ovra::net {

int32_t startup();
void cleanup() noexcept;
bool parse_dotted_ipv4(const char* host, uint16_t port, SocketAddress& out);
int32_t resolve_ipv4(const char* host, uint16_t port, std::vector<SocketAddress>& out);
SocketHandle open_tcp_socket(int32_t& error);
int32_t set_nonblocking(SocketHandle socket);
int32_t connect_socket(SocketHandle socket, const SocketAddress& address);
int32_t read_pending_error(SocketHandle socket, int32_t& pending);
int32_t set_receive_buffer(SocketHandle socket, uint32_t bytes);
int32_t get_receive_buffer(SocketHandle socket, int32_t& bytes);
int32_t enable_keepalive(SocketHandle socket);
KeepaliveErrors tune_keepalive(SocketHandle socket, uint32_t time_ms, uint32_t interval_ms);
int32_t set_no_delay(SocketHandle socket);
int32_t open_wake_signal(WakeSignal& out);
void raise_wake_signal(const WakeSignal& wake) noexcept;
void close_wake_signal(WakeSignal& wake) noexcept;
int poll_socket(SocketHandle socket, unsigned events, SocketHandle wake, int timeout_ms, unsigned& revents,
                int32_t& error);
long send_bytes(SocketHandle socket, const void* data, std::size_t length, int32_t& error);
long receive_bytes(SocketHandle socket, void* buffer, std::size_t length, int32_t& error);
void shutdown_both(SocketHandle socket) noexcept;
void close_socket(SocketHandle socket) noexcept;

namespace faults {

// The calls a fault can match.
enum class Call : unsigned {
    open_socket,
    set_nonblocking,
    connect,
    pending_error,
    set_receive_buffer,
    get_receive_buffer,
    enable_keepalive,
    tune_keepalive,
    set_no_delay,
    open_wake,
    poll,
    send,
    receive,
    resolve,
};
constexpr unsigned kCallKinds = static_cast<unsigned>(Call::resolve) + 1;

enum class Action {
    // The call fails with `code`. Every call but connect fails without
    // reaching the system; connect reaches it first, so that a connect told
    // to report an interruption really is under way.
    fail,
    // send: at most `bytes` bytes are handed to the system.
    short_send,
    // poll: reports its awaited readability at once; the system is not asked.
    claim_readable,
    // poll: reports a hang-up alone at once; the system is not asked.
    hang_up,
    // poll: sees nothing of its socket, as if no event ever came: it runs
    // out its time unless the wake end it was given becomes readable.
    deaf,
    // poll with a wake end: the system polls, in place of that wake end, one
    // that is broken: a connection reset by its peer (an error), one closed
    // at both ends (a hang-up), or a handle that is not open. Polls without
    // a wake end do not match.
    wake_error,
    wake_hang_up,
    wake_closed,
    // poll of a read wait: the system's poll layer reports, instead of
    // polling, a hang-up alone with `code` as the socket's pending error
    // until that is read once (as reading SO_ERROR clears it on Linux and
    // Windows, though not under Wine): what Windows reports for a
    // keep-alive that ran out.
    hang_up_clearing_error,
    // open_wake (Windows): the channel's raise end connects nowhere, as when
    // another program takes its connection, so that its accept never
    // completes. Elsewhere the channel opens as usual.
    accept_never_completes,
    // resolve: no answer for `delay_ms`, as a resolver that does not answer,
    // then the call fails with `code`; the system is not asked.
    stall,
};

constexpr unsigned kEveryCall = 0xFFFFFFFFu;

struct Fault {
    Call call;
    Action action;
    int32_t code = 0;       // fail
    std::size_t bytes = 0;  // short_send
    unsigned skip = 0;      // matching calls let through first
    unsigned times = 1;     // matching calls acted on after those
    unsigned events = 0;    // poll: only polls awaiting these PollEvent bits; 0 any
    unsigned delay_ms = 0;  // stall
};

// Replaces the script and zeroes the counts.
void script(std::vector<Fault> faults);
// No faults; counts zeroed.
void clear();
// Calls of a kind since the script was set.
unsigned calls(Call call);
// Faults played since the script was set.
unsigned played();
// Sockets and wake-up channels opened through the layer and not yet closed
// (counted over the process's life, not per script).
long open_sockets();
long open_wake_signals();

}  // namespace faults
}  // namespace ovra::net
