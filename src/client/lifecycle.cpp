// Design notes
// - lifecycle_mutex serialises start and stop and guards lifecycle_state_.
//   Start holds it for its whole run, thread creation included; stop holds
//   it only to test and change the state, so that a second stop can wait on
//   lifecycle_changed and a library thread calling stop is refused at once.
// - Every sleeper tests its flag under its condition's mutex; stop_from
//   clears running before stop_threads wakes anyone, and each wake-up is
//   issued under that condition's mutex (the event queue is closed under its
//   mutex), so no sleeper can test the flag between the clearing and its
//   wake-up.
// - Rings are reset under each endpoint's reader_mutex before running is
//   set: a polling read then never waits (it sees running clear), so the
//   reset cannot race with a copy nor deadlock with an untimed wait.
// - An endpoint's ring is receiving from its reset until the endpoint's
//   worker, leaving because running is clear, ends it as its last step;
//   only then may a polling read answer STOPPED, so that STOPPED means that
//   no message arrives until the next start. stop_threads ends it again
//   after the join, for a worker that could not.
// - Every failure of a start ends in stop_from, whatever building the
//   last-error text does: the client is then stopped and can start again.
#include <new>
#include <string>
#include <thread>

#include "client/client.h"
#include "common/turn_lock.h"
#include "endpoint/message_dispatcher.h"
#include "endpoint/network_worker.h"

namespace ovra {

bool Client::is_library_thread(std::thread::id caller) const {
    if (event_thread_.has_id(caller)) return true;
    for (const auto& endpoint : channels) {
        if (endpoint->worker_thread.has_id(caller) || endpoint->dispatcher_thread.has_id(caller)) {
            return true;
        }
    }
    return false;
}

void Client::start_threads(bool events_open) {
    if (events_open) {
        event_thread_.start([this] { run_event_dispatcher(); });
    }
    if (on_message != nullptr) {
        for (auto& owned : channels) {
            EndpointChannel* endpoint = owned.get();
            endpoint->dispatcher_thread.start([endpoint] { run_message_dispatcher(*endpoint); });
        }
    }
    for (auto& owned : channels) {
        EndpointChannel* endpoint = owned.get();
        endpoint->worker_thread.start([endpoint] { run_network_worker(*endpoint); });
    }
}

// STOPPING, running cleared, lifecycle_mutex released while the threads are
// woken and joined, then STOPPED with every waiting stop notified. When the
// waking or joining throws, lifecycle_mutex is held again and the state goes
// back to RUNNING (running stays clear), so that the next stop, or the
// destroy, runs stop_threads again for the threads that are left.
void Client::stop_from() {
    lifecycle_state_ = LifecycleState::stopping;
    running.clear();
    try {
        ScopedUnlock unlocked(lifecycle_mutex);
        stop_threads();
    } catch (...) {
        lifecycle_state_ = LifecycleState::running;
        lifecycle_changed.notify_all();
        throw;
    }
    lifecycle_state_ = LifecycleState::stopped;
    lifecycle_changed.notify_all();
}

LifecycleState Client::lifecycle_state() const {
    ScopedLock lock(lifecycle_mutex);
    return lifecycle_state_;
}

ovra_result Client::start() {
    ScopedLock lock(lifecycle_mutex);
    if (lifecycle_state_ == LifecycleState::starting || lifecycle_state_ == LifecycleState::running ||
        lifecycle_state_ == LifecycleState::stopping) {
        return OVRA_CLIENT_INVALID_STATE;
    }
    lifecycle_state_ = LifecycleState::starting;
    ovra_result result = OVRA_CLIENT_OK;
    try {
        for (auto& endpoint : channels) {
            HeldReaderTurn reader(endpoint->reader_mutex);
            endpoint->ring.reset_ring();
            endpoint->ring.begin_receiving();
        }
        running.set();
        const bool events_open = event_queue.reopen();
        start_threads(events_open);
        lifecycle_state_ = LifecycleState::running;
        return OVRA_CLIENT_OK;
    } catch (const std::bad_alloc& failure) {
        result = OVRA_CLIENT_OUT_OF_MEMORY;
        last_error_.set_last_error("thread startup allocation failed: ", failure.what());
    } catch (const std::exception& failure) {
        result = OVRA_CLIENT_SYSTEM_ERROR;
        last_error_.set_last_error("thread startup failed: ", failure.what());
    } catch (...) {
        result = OVRA_CLIENT_SYSTEM_ERROR;
        last_error_.set_last_error("thread startup failed with an unknown error");
    }
    stop_from();
    return result;
}

ovra_result Client::stop() {
    ScopedLock lock(lifecycle_mutex);
    if (lifecycle_state_ == LifecycleState::created || lifecycle_state_ == LifecycleState::stopped) {
        return OVRA_CLIENT_OK;
    }
    if (is_library_thread(std::this_thread::get_id())) return OVRA_CLIENT_REENTRANT_CALL;
    if (lifecycle_state_ == LifecycleState::stopping) {
        while (lifecycle_state_ == LifecycleState::stopping) lifecycle_changed.wait(lock);
        return OVRA_CLIENT_OK;
    }
    stop_from();
    return OVRA_CLIENT_OK;
}

void Client::stop_threads() {
    for (auto& endpoint : channels) {
        endpoint->ring.wake_sleepers();
        endpoint->socket.shut_down();
    }
    running.wake_sleepers();
    for (auto& endpoint : channels) {
        endpoint->worker_thread.join();
        endpoint->ring.end_receiving();
        endpoint->dispatcher_thread.join();
    }
    for (auto& endpoint : channels) {
        event_queue.post_stop_state(endpoint->client_id, OVRA_STATE_STOPPED, 0);
    }
    event_queue.close();
    event_thread_.join();
}

}  // namespace ovra
