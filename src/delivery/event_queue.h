// The client-wide queue of log and state events, from the threads that post
// them to the one event callback dispatcher.
//
// Design notes
// - Posters (network workers, the stop) append under event_mutex and signal
//   just after they unlock it; the dispatcher tests the queue and
//   events_running under event_mutex before every sleep, and close clears
//   events_running under event_mutex before it broadcasts, so the dispatcher
//   either sees the change or is asleep when the signal comes: it cannot
//   sleep through either. wait_pop reports the end only
//   when the queue is empty and the queue is closed, so every event posted
//   before the close is delivered.
// - The cap of 1024 waiting events holds for every event but the stop's own
//   state events (post_stop_state): at most one per endpoint and stop, posted
//   after every worker has been joined, so they still come last and in
//   endpoint order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "common/mutex.h"

namespace ovra {

enum class EventKind : uint32_t { log = 0, state = 1 };  // OVRA_EVENT_LOG, OVRA_EVENT_STATE
constexpr std::size_t OVRA_MAX_QUEUED_EVENTS = 1024;

struct ClientEvent {
    EventKind kind;
    uint32_t client_id;
    int32_t level_or_state;
    int32_t code;
    std::string text;
};

class EventQueue {
public:
    // Log events are kept only when wants_log, state events only when
    // wants_state: nobody would receive the others.
    EventQueue(bool wants_log, bool wants_state) : wants_log_(wants_log), wants_state_(wants_state) {}
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Queue an event when its kind is wanted and fewer than 1024 events wait;
    // otherwise, or on any failure, the event is lost silently.
    void post_log_event(uint32_t client_id, int32_t level, std::string text) noexcept;
    void post_state_event(uint32_t client_id, int32_t state, int32_t code) noexcept;
    // The stop's own state event for one endpoint (OVRA_STATE_STOPPED, once
    // per endpoint and stop): queued when state events are wanted even if
    // 1024 events wait, so that a host whose callbacks fell behind still
    // learns that its endpoints stopped. Only a failure to queue it at all
    // (no memory) loses it.
    void post_stop_state(uint32_t client_id, int32_t state, int32_t code) noexcept;

    // Start: empties the queue and opens it when any kind is wanted. Returns
    // whether it is open, that is, whether a dispatcher is needed.
    bool reopen();
    // Stop: the dispatcher ends once the queue is empty.
    void close();
    // The dispatcher: waits for the next event; false when the queue is
    // closed and empty.
    bool wait_pop(ClientEvent& event);
    // Drops whatever is queued.
    void clear();

    std::size_t size() const;

private:
    // Whether the cap of 1024 waiting events applies to an event.
    enum class Cap { applies, bypassed };
    void post(ClientEvent event, Cap cap = Cap::applies) noexcept;

    const bool wants_log_;
    const bool wants_state_;
    // Taken alone, or after the client's lifecycle lock by the start.
    mutable Mutex event_mutex;
    CondVar event_not_empty;
    std::deque<ClientEvent> events_ OVRA_GUARDED_BY(event_mutex);
    // Set by reopen (start), cleared by close (stop).
    bool events_running OVRA_GUARDED_BY(event_mutex) = false;
};

}  // namespace ovra
