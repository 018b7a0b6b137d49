// The object behind an ovra_client handle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_settings.h"
#include "endpoint_channel.h"
#include "event_queue.h"
#include "library_thread.h"
#include "ovra_tcp_client.h"

namespace ovra {

enum LifecycleState : int32_t {
    LIFECYCLE_CREATED = 0,
    LIFECYCLE_STARTING = 1,
    LIFECYCLE_RUNNING = 2,
    LIFECYCLE_STOPPING = 3,
    LIFECYCLE_STOPPED = 4,
};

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

    // The endpoint with this id, or null.
    EndpointChannel* find_channel(uint32_t client_id) const noexcept;

    bool winsock_started = false;
    ClientSettings settings;
    struct ChannelDeleter {
        void operator()(EndpointChannel* channel) const noexcept;
    };
    std::vector<std::unique_ptr<EndpointChannel, ChannelDeleter>> channels;

    const ovra_client_message_callback on_message;
    const ovra_client_log_callback on_log;
    const ovra_client_state_callback on_state;
    void* const user_data;

    // Set by start; cleared by stop and by the failure path of start. Every
    // thread and wait of the client reads it (seq_cst, see message_ring.h).
    std::atomic<bool> running{false};
    // Set by start when on_log or on_state is configured; cleared by
    // stop_threads under event_mutex.
    std::atomic<bool> events_running{false};

    // Serialises start and stop; guards lifecycle_state.
    std::mutex lifecycle_mutex;
    std::condition_variable lifecycle_changed;
    LifecycleState lifecycle_state = LIFECYCLE_CREATED;

    // The network workers' backoff wait; guards nothing but the wait itself.
    std::mutex backoff_mutex;
    std::condition_variable backoff_condition;

    // Guards event_queue and the event dispatcher's test of events_running.
    std::mutex event_mutex;
    std::condition_variable event_not_empty;
    EventQueue event_queue;
    LibraryThread event_thread;

    // Guards last_error_text. A leaf lock.
    std::mutex last_error_mutex;
    std::string last_error_text;
};

}  // namespace ovra

// The handle: its only member owns the Client.
struct ovra_client {
    ovra::Client* client;
};
