// The object behind an ovra_client handle.
//
// Lock order, outermost first (a lock is only ever taken after those above
// it, and most are taken alone and held briefly):
//   1. Client::lifecycle_mutex           start and stop
//   2. EndpointChannel::reader_mutex     a polling read; the start's ring reset
//   3. MessageRing::ring_mutex           sleeping on the ring only
//   EventQueue::event_mutex, LastError::last_error_mutex,
//   CurrentSocket::socket_mutex and the stop
//   signal's backoff_mutex are leaves: nothing is locked while one is held. The
//   start takes the event queue's and the last error's after lifecycle_mutex.
// No library lock is held while a host callback runs.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/last_error.h"
#include "common/library_thread.h"
#include "common/mutex.h"
#include "common/stop_signal.h"
#include "delivery/event_queue.h"
#include "endpoint/endpoint.h"
#include "endpoint/endpoint_services.h"
#include "endpoint/endpoint_settings.h"
#include "ovra_tcp_client.h"

namespace ovra {

enum class LifecycleState { created, starting, running, stopping, stopped };

// A failure of the client constructor that carries its result code.
class ClientConstructionError : public std::runtime_error {
public:
    ClientConstructionError(ovra_result code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    ovra_result code() const noexcept { return code_; }

private:
    ovra_result code_;
};

class Client {
public:
    // config has passed validate_config.
    explicit Client(const ovra_client_config& config);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // ovra_client_start: OVRA_CLIENT_OK, OVRA_CLIENT_INVALID_STATE,
    // OVRA_CLIENT_OUT_OF_MEMORY or OVRA_CLIENT_SYSTEM_ERROR.
    ovra_result start();
    // ovra_client_stop and the stop inside destroy: OVRA_CLIENT_OK or
    // OVRA_CLIENT_REENTRANT_CALL.
    ovra_result stop();

    // The endpoint with this id, or null.
    EndpointChannel* find_endpoint(uint32_t client_id) const noexcept {
        for (const auto& endpoint : channels) {
            if (endpoint->client_id == client_id) return endpoint.get();
        }
        return nullptr;
    }
    std::size_t endpoint_count() const noexcept { return channels.size(); }
    EndpointChannel& endpoint(std::size_t index) const noexcept { return *channels[index]; }

    LifecycleState lifecycle_state() const OVRA_EXCLUDES(lifecycle_mutex);
    const LibraryThread& event_thread() const noexcept { return event_thread_; }
    bool delivers_by_callback() const noexcept { return on_message != nullptr; }
    LastError& last_error() noexcept { return last_error_; }

    // The event callback dispatcher's thread body.
    void run_event_dispatcher() noexcept;

private:
    struct EndpointDeleter {
        void operator()(EndpointChannel* endpoint) const noexcept;
    };

    bool is_library_thread(std::thread::id caller) const;
    void start_threads(bool events_open);
    void stop_from() OVRA_REQUIRES(lifecycle_mutex);
    // Wakes and joins every thread and posts the stopped events. Called
    // without lifecycle_mutex, after the running flag was cleared.
    void stop_threads();
    void deliver_event(const ClientEvent& event) noexcept;

    const ovra_client_message_callback on_message;
    const ovra_client_log_callback on_log;
    const ovra_client_state_callback on_state;
    void* const user_data;

    // Set by start; cleared by stop and by the failure path of start. Every
    // thread and wait of the client tests it.
    StopSignal running;
    EventQueue event_queue;
    LastError last_error_;
    // Whether the constructor started the socket runtime; the destructor
    // ends it.
    bool winsock_started = false;

    // Serialises start and stop; guards lifecycle_state_.
    mutable Mutex lifecycle_mutex;
    CondVar lifecycle_changed;
    LifecycleState lifecycle_state_ OVRA_GUARDED_BY(lifecycle_mutex) = LifecycleState::created;

    ClientSettings settings_;
    std::vector<std::unique_ptr<EndpointChannel, EndpointDeleter>> channels;
    LibraryThread event_thread_;
};

}  // namespace ovra

// The handle: its only member owns the Client.
struct ovra_client {
    ovra::Client* client;
};
