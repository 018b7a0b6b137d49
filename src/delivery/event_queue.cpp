#include "event_queue.h"

#include <utility>

namespace ovra {

void EventQueue::post(ClientEvent event, Cap cap) noexcept {
    try {
        ScopedLock lock(mutex_);
        if (cap == Cap::applies && events_.size() >= kMaxQueuedEvents) return;
        events_.push_back(std::move(event));
        not_empty_.notify_one();
    } catch (...) {
        // Lost silently; the poster goes on.
    }
}

void EventQueue::post_log(uint32_t client_id, int32_t level, std::string text) noexcept {
    if (!wants_log_) return;
    post(ClientEvent{EventKind::log, client_id, level, 0, std::move(text)});
}

void EventQueue::post_state(uint32_t client_id, int32_t state, int32_t code) noexcept {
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
    ScopedLock lock(mutex_);
    open_ = wants_log_ || wants_state_;
    events_.clear();
    return open_;
}

void EventQueue::close() {
    {
        ScopedLock lock(mutex_);
        open_ = false;
    }
    not_empty_.notify_all();
}

bool EventQueue::wait_pop(ClientEvent& event) {
    ScopedLock lock(mutex_);
    while (events_.empty() && open_) not_empty_.wait(lock);
    if (events_.empty()) return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
}

void EventQueue::clear() {
    ScopedLock lock(mutex_);
    events_.clear();
}

std::size_t EventQueue::size() const {
    ScopedLock lock(mutex_);
    return events_.size();
}

}  // namespace ovra
