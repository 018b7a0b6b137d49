/*
 * Passes events from many posting threads to one dispatcher through a deque guarded by
 * event_mutex. Unwanted kinds are turned away before the lock is taken. reopen has to come before
 * the dispatcher's first wait_pop, because events_running starts false and an empty closed queue
 * ends the wait at once.
 */
#include "delivery/event_queue.h"

#include <utility>

namespace ovra {

void EventQueue::post(ClientEvent event, Cap cap) noexcept {
    try {
        {
            ScopedLock lock(event_mutex);
            // The newest event is the one lost: with 1023 waiting this one becomes the 1024th, and
            // the next capped one is dropped. Bypassed events can push the size past 1024.
            if (cap == Cap::applies && events_.size() >= OVRA_MAX_QUEUED_EVENTS) return;
            events_.push_back(std::move(event));
        }
        // After the unlock: the dispatcher tests the queue under event_mutex
        // before it sleeps, so it either sees the event or gets the signal.
        event_not_empty.notify_one();
    } catch (...) {
        // Lost silently; the poster goes on.
    }
}

void EventQueue::post_log_event(uint32_t client_id, int32_t level, std::string text) noexcept {
    if (!wants_log_) return;
    post(ClientEvent{EventKind::log, client_id, level, 0, std::move(text)});
}

void EventQueue::post_state_event(uint32_t client_id, int32_t state, int32_t code) noexcept {
    if (!wants_state_) return;
    try {
        post(ClientEvent{EventKind::state, client_id, state, code, std::string()});
    } catch (...) {
    }
}

void EventQueue::post_stop_state(uint32_t client_id, int32_t state, int32_t code) noexcept {
    if (!wants_state_) return;
    try {
        post(ClientEvent{EventKind::state, client_id, state, code, std::string()}, Cap::bypassed);
    } catch (...) {
    }
}

bool EventQueue::reopen() {
    ScopedLock lock(event_mutex);
    events_running = wants_log_ || wants_state_;
    // Posting does not test events_running, so events left since the last close can still be here.
    events_.clear();
    return events_running;
}

void EventQueue::close() {
    {
        ScopedLock lock(event_mutex);
        events_running = false;
    }
    event_not_empty.notify_all();
}

bool EventQueue::wait_pop(ClientEvent& event) {
    ScopedLock lock(event_mutex);
    while (events_.empty() && events_running) event_not_empty.wait(lock);
    // Empty here means closed; after a close, remaining events still come out one per call.
    if (events_.empty()) return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
}

void EventQueue::clear() {
    ScopedLock lock(event_mutex);
    events_.clear();
}

std::size_t EventQueue::size() const {
    ScopedLock lock(event_mutex);
    return events_.size();
}

}  // namespace ovra
