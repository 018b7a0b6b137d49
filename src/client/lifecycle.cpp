// Design notes
// - lifecycle_mutex serialises start and stop and guards lifecycle_state.
//   Start holds it for its whole run, thread creation included; stop holds
//   it only to test and change the state, so that a second stop can wait on
//   lifecycle_changed and a library thread calling stop is refused at once.
// - Every sleeper tests its flag under its condition's mutex; stop_threads
//   clears running before it wakes anyone and issues each wake-up under that
//   condition's mutex (events_running is cleared under event_mutex), so no
//   sleeper can test the flag between the clearing and its wake-up.
// - Rings are reset under each endpoint's reader_mutex before running is
//   set: a polling read then never waits (it sees running clear), so the
//   reset cannot race with a copy nor deadlock with an untimed wait.
#include "lifecycle.h"

#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "client.h"
#include "last_error.h"
#include "message_dispatcher.h"
#include "network_worker.h"
#include "socket_platform.h"

namespace ovra {
namespace {

bool is_library_thread(const Client& client, std::thread::id caller) {
    if (client.event_thread.has_id(caller)) return true;
    for (const auto& channel : client.channels) {
        if (channel->worker_thread.has_id(caller) || channel->dispatcher_thread.has_id(caller)) {
            return true;
        }
    }
    return false;
}

void start_threads(Client& client) {
    if (client.events_running.load()) {
        client.event_thread.start([&client] { run_event_dispatcher(client); });
    }
    if (client.on_message != nullptr) {
        for (auto& channel : client.channels) {
            EndpointChannel* endpoint = channel.get();
            endpoint->dispatcher_thread.start([endpoint] { run_message_dispatcher(*endpoint); });
        }
    }
    for (auto& channel : client.channels) {
        EndpointChannel* endpoint = channel.get();
        endpoint->worker_thread.start([endpoint] { run_network_worker(*endpoint); });
    }
}

// STOPPING, running cleared, lifecycle_mutex released while the threads are
// woken and joined, then STOPPED with every waiting stop notified.
void stop_from(std::unique_lock<std::mutex>& lock, Client& client) {
    client.lifecycle_state = LIFECYCLE_STOPPING;
    client.running.store(false);
    lock.unlock();
    stop_threads(client);
    lock.lock();
    client.lifecycle_state = LIFECYCLE_STOPPED;
    client.lifecycle_changed.notify_all();
}

}  // namespace

ovra_result start_client(Client& client) {
    std::unique_lock<std::mutex> lock(client.lifecycle_mutex);
    if (client.lifecycle_state == LIFECYCLE_STARTING || client.lifecycle_state == LIFECYCLE_RUNNING ||
        client.lifecycle_state == LIFECYCLE_STOPPING) {
        return OVRA_CLIENT_INVALID_STATE;
    }
    client.lifecycle_state = LIFECYCLE_STARTING;
    for (auto& channel : client.channels) {
        std::lock_guard<std::mutex> reader(channel->reader_mutex);
        reset_ring(*channel);
    }
    client.running.store(true);
    client.events_running.store(client.on_log != nullptr || client.on_state != nullptr);
    {
        std::lock_guard<std::mutex> events(client.event_mutex);
        client.event_queue.clear();
    }

    ovra_result result = OVRA_CLIENT_OK;
    try {
        start_threads(client);
        client.lifecycle_state = LIFECYCLE_RUNNING;
        return OVRA_CLIENT_OK;
    } catch (const std::bad_alloc& failure) {
        result = OVRA_CLIENT_OUT_OF_MEMORY;
        set_last_error(client, std::string("thread startup allocation failed: ") + failure.what());
    } catch (const std::exception& failure) {
        result = OVRA_CLIENT_SYSTEM_ERROR;
        set_last_error(client, std::string("thread startup failed: ") + failure.what());
    } catch (...) {
        result = OVRA_CLIENT_SYSTEM_ERROR;
        set_last_error(client, "thread startup failed with an unknown error");
    }
    stop_from(lock, client);
    return result;
}

ovra_result stop_client(Client& client) {
    std::unique_lock<std::mutex> lock(client.lifecycle_mutex);
    if (client.lifecycle_state == LIFECYCLE_CREATED || client.lifecycle_state == LIFECYCLE_STOPPED) {
        return OVRA_CLIENT_OK;
    }
    if (is_library_thread(client, std::this_thread::get_id())) return OVRA_CLIENT_REENTRANT_CALL;
    if (client.lifecycle_state == LIFECYCLE_STOPPING) {
        client.lifecycle_changed.wait(lock,
                                      [&client] { return client.lifecycle_state != LIFECYCLE_STOPPING; });
        return OVRA_CLIENT_OK;
    }
    stop_from(lock, client);
    return OVRA_CLIENT_OK;
}

void stop_threads(Client& client) {
    for (auto& channel : client.channels) {
        wake_ring_sleepers(*channel);
        std::lock_guard<std::mutex> lock(channel->socket_mutex);
        if (channel->current_socket != net::kInvalidSocket) net::shutdown_both(channel->current_socket);
    }
    {
        std::lock_guard<std::mutex> lock(client.backoff_mutex);
        client.backoff_condition.notify_all();
    }
    for (auto& channel : client.channels) {
        channel->worker_thread.join();
        channel->dispatcher_thread.join();
    }
    for (auto& channel : client.channels) {
        post_state_event(client, channel->client_id, OVRA_STATE_STOPPED, 0);
    }
    {
        std::lock_guard<std::mutex> lock(client.event_mutex);
        client.events_running.store(false);
    }
    client.event_not_empty.notify_all();
    client.event_thread.join();
}

}  // namespace ovra
