// Design notes
// - Posters (network workers, the stop) append under event_mutex and signal
//   while holding it; the one event dispatcher of a client tests the queue
//   and events_running under event_mutex before every sleep, and the stop
//   clears events_running under event_mutex before it broadcasts, so the
//   dispatcher cannot sleep through either. It ends only when the queue is
//   empty and events_running is clear, so every event posted before the stop
//   cleared the flag is delivered.
// - Callbacks run with no library lock held.
#include "event_queue.h"

#include <mutex>
#include <utility>

#include "client.h"
#include "last_error.h"

namespace ovra {
namespace {

void post_event(Client& client, ClientEvent event) noexcept {
    try {
        std::lock_guard<std::mutex> lock(client.event_mutex);
        if (client.event_queue.size() >= kMaxQueuedEvents) return;
        client.event_queue.push_back(std::move(event));
        client.event_not_empty.notify_one();
    } catch (...) {
        // Lost silently; the poster goes on.
    }
}

void deliver(Client& client, const ClientEvent& event) {
    try {
        if (event.kind == kEventLog && client.on_log != nullptr) {
            client.on_log(client.user_data, event.client_id, event.level_or_state, event.text.c_str());
        } else if (event.kind == kEventState && client.on_state != nullptr) {
            client.on_state(client.user_data, event.client_id, event.level_or_state, event.code);
        }
    } catch (...) {
        if (EndpointChannel* channel = client.find_channel(event.client_id)) {
            count(channel->statistics.delivery.callback_errors);
        }
    }
}

}  // namespace

void post_log_event(Client& client, uint32_t client_id, int32_t level, std::string text) noexcept {
    if (client.on_log == nullptr) return;
    post_event(client, ClientEvent{kEventLog, client_id, level, 0, std::move(text)});
}

void post_state_event(Client& client, uint32_t client_id, int32_t state, int32_t code) noexcept {
    if (client.on_state == nullptr) return;
    try {
        post_event(client, ClientEvent{kEventState, client_id, state, code, std::string()});
    } catch (...) {
    }
}

void run_event_dispatcher(Client& client) {
    try {
        for (;;) {
            std::unique_lock<std::mutex> lock(client.event_mutex);
            client.event_not_empty.wait(
                lock, [&client] { return !client.event_queue.empty() || !client.events_running.load(); });
            if (client.event_queue.empty()) return;
            ClientEvent event = std::move(client.event_queue.front());
            client.event_queue.pop_front();
            lock.unlock();
            deliver(client, event);
        }
    } catch (...) {
        set_last_error(client, "event callback dispatcher failed");
    }
}

}  // namespace ovra
