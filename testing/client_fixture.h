// Client-side helpers of the tests: the one configuration builder, an owning
// client handle, and a recorder of log and state events.
//
// Design notes
// - EventRecorder is written by the client's event callback dispatcher
//   (on_log, on_state) and read by the test thread; its mutex guards the
//   event list and every change is broadcast, so a wait_for re-tests its
//   predicate after each event and a waiting test never misses one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ovra_tcp_client.h"
#include "testing/frame_writer.h"
#include "testing/test_time.h"

namespace ovra {
class Client;
class EndpointChannel;
}  // namespace ovra

namespace ovra::support {

class EventRecorder;

// The client_id of endpoint i of a TestConfig.
constexpr uint32_t test_client_id(std::size_t index) {
    return 101 + static_cast<uint32_t>(index);
}

// A valid configuration of one to three endpoints on 127.0.0.1. Owns the
// endpoint records, host texts and tokens that the configuration points to;
// every field of config() and endpoint(i) may be changed freely afterwards.
class TestConfig {
public:
    // One endpoint per port, ids test_client_id(0), (1), ..., with short time
    // limits for tests that connect.
    explicit TestConfig(std::vector<uint16_t> ports);
    explicit TestConfig(uint16_t port) : TestConfig(std::vector<uint16_t>{port}) {}
    // count endpoints, ids 0..count-1, all on `port`, every other field as
    // ovra_client_config_init leaves it: for tests of the rules themselves.
    static TestConfig with_defaults(uint32_t count = 1, uint16_t port = 1) {
        return TestConfig(Defaults{}, count, port);
    }
    TestConfig(const TestConfig&) = delete;
    TestConfig& operator=(const TestConfig&) = delete;

    ovra_client_config& config() { return config_; }
    const ovra_client_config& config() const { return config_; }
    ovra_client_endpoint_config& endpoint(std::size_t index) { return endpoints_[index]; }
    const ovra_client_endpoint_config& endpoint(std::size_t index) const { return endpoints_[index]; }

    TestConfig& host(std::size_t index, std::string host);
    TestConfig& token(std::size_t index, Bytes token);
    // Routes on_log and on_state of the client to the recorder.
    TestConfig& record(EventRecorder& recorder);

private:
    struct Defaults {};
    TestConfig(Defaults, uint32_t count, uint16_t port);

    ovra_client_config config_;
    std::vector<ovra_client_endpoint_config> endpoints_;
    std::vector<std::string> hosts_;
    std::vector<Bytes> tokens_;
};

// Owns a client made by ovra_client_create and destroys it.
class TestClient {
public:
    // Creates the client; valid() tells whether that worked.
    explicit TestClient(TestConfig& config);
    explicit TestClient(const ovra_client_config& config);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool valid() const noexcept { return handle_ != nullptr; }
    ovra_client* get() const noexcept { return handle_; }
    ovra::Client& internals() const;
    ovra::EndpointChannel& endpoint(std::size_t index = 0) const;

    ovra_result start();
    ovra_result stop();
    // ovra_client_destroy; on success the handle is gone (valid() is false).
    ovra_result destroy();
    ovra_client_stats stats(uint32_t client_id = test_client_id(0)) const;
    std::string last_error() const;
    // One polling read; the message, or nothing when the read gave another result.
    std::optional<Bytes> read(uint32_t client_id, milliseconds timeout) const;

private:
    ovra_client* handle_ = nullptr;
};

// The library threads that the client holds (joined or not), by name,
// comma-separated: "" when none, else for example "event dispatcher, worker 1".
std::string live_library_threads(const TestClient& client);

struct RecordedEvent {
    enum class Kind { log, state };
    Kind kind;
    uint32_t client_id;
    int32_t value;     // the level of a log event, the state of a state event
    int32_t code;      // state events only
    std::string text;  // log events only
    Clock::time_point at;
    std::string snapshot;  // what the recorder's snapshot function gave at delivery

    bool is_state(int32_t state) const { return kind == Kind::state && value == state; }
    bool is_state(int32_t state, int32_t with_code) const { return is_state(state) && code == with_code; }
    bool is_log(int32_t level, const std::string& with_text) const {
        return kind == Kind::log && value == level && text == with_text;
    }
};

using EventList = std::vector<RecordedEvent>;

// Records the log and state events of one client, in delivery order.
class EventRecorder {
public:
    EventRecorder() = default;
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    // Called on the delivering thread for every event; its result is kept
    // in RecordedEvent::snapshot (for example the client's last-error text
    // at the moment the event arrived). Set it before the client starts.
    void set_snapshot(std::function<std::string()> snapshot) { snapshot_ = std::move(snapshot); }

    static void on_log(void* user_data, uint32_t client_id, int32_t level, const char* text);
    static void on_state(void* user_data, uint32_t client_id, int32_t state, int32_t code);

    EventList events() const;
    // Waits until `done` holds for the events so far; false when the time
    // runs out first. `done` runs under the recorder's lock.
    bool wait_for(milliseconds timeout, const std::function<bool(const EventList&)>& done) const;
    // Waits until `count` state events `state` have been recorded.
    bool wait_for_states(int32_t state, std::size_t count, milliseconds timeout) const;
    // Every event so far, one per line, for failure messages.
    std::string describe() const;

private:
    void add(RecordedEvent event);

    std::function<std::string()> snapshot_;  // set before any event arrives
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    EventList events_;  // guarded by mutex_
};

// One event as a line: "state CONNECTED 0", "info connected",
// "warning connect failed, socket_error=10061".
std::string event_line(const RecordedEvent& event);
// The lines of the events of one client, in order.
std::vector<std::string> event_lines(const EventList& events, uint32_t client_id);
// How many events satisfy `match`.
std::size_t count_events(const EventList& events, const std::function<bool(const RecordedEvent&)>& match);
// The events of one kind and client, in order.
EventList only_states(const EventList& events);
// One line per event.
std::string describe(const EventList& events);

}  // namespace ovra::support
