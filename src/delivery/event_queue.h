// The client-wide queue of log and state events and its posting functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace ovra {

class Client;

constexpr uint32_t kEventLog = 0;    // OVRA_EVENT_LOG
constexpr uint32_t kEventState = 1;  // OVRA_EVENT_STATE
constexpr std::size_t kMaxQueuedEvents = 1024;

struct ClientEvent {
    uint32_t kind;
    uint32_t client_id;
    int32_t level_or_state;
    int32_t code;
    std::string text;
};

// First in, first out; guarded by the client's event_mutex.
using EventQueue = std::deque<ClientEvent>;

// Queue an event when the matching callback is configured and fewer than 1024
// events wait; otherwise, or on any failure, the event is lost silently.
void post_log_event(Client& client, uint32_t client_id, int32_t level, std::string text) noexcept;
void post_state_event(Client& client, uint32_t client_id, int32_t state, int32_t code) noexcept;

// Thread body of the event callback dispatcher.
void run_event_dispatcher(Client& client);

}  // namespace ovra
