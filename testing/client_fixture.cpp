/*
 * Builds client configurations for tests, runs a client through its C interface and records the
 * events that client reports. A TestConfig owns the host strings and token bytes that its C
 * records point to, and a TestClient is created from it and holds the handle that its calls pass
 * on. Once record() has put a recorder into the configuration, the two static callbacks turn each
 * report into a RecordedEvent and append it under the recorder's mutex, which wakes waiting tests.
 * The free helpers at the end filter, count and print copies of that list.
 */
#include "testing/client_fixture.h"

#include <sstream>
#include <utility>

#include "client/client.h"

namespace ovra::support {

// ---- TestConfig ------------------------------------------------------------

TestConfig::TestConfig(Defaults, uint32_t count, uint16_t port)
    : endpoints_(count), hosts_(count, "127.0.0.1"), tokens_(count) {
    ovra_client_config_init(&config_);
    for (uint32_t i = 0; i < count; ++i) {
        ovra_client_endpoint_config_init(&endpoints_[i]);
        endpoints_[i].client_id = i;
        endpoints_[i].host = hosts_[i].c_str();
        endpoints_[i].port = port;
    }
    config_.endpoints = endpoints_.data();
    config_.endpoint_count = count;
}

// The port 0 and the client ids 0, 1, 2... set by the delegated constructor are placeholders that
// the loop below replaces. An empty list gives a configuration with no endpoints.
TestConfig::TestConfig(std::vector<uint16_t> ports)
    : TestConfig(Defaults{}, static_cast<uint32_t>(ports.size()), 0) {
    config_.queue_capacity_messages = 64;
    config_.receive_chunk_bytes = 65536;
    config_.connect_timeout_ms = 2000;
    config_.token_send_timeout_ms = 2000;
    config_.poll_interval_ms = 10;
    config_.reconnect_initial_delay_ms = 20;
    config_.reconnect_max_delay_ms = 200;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        endpoints_[i].client_id = test_client_id(i);
        endpoints_[i].port = ports[i];
    }
}

// The records point into hosts_ and tokens_, whose sizes never change.
TestConfig& TestConfig::host(std::size_t index, std::string host) {
    hosts_[index] = std::move(host);
    // Taken again after the assignment, because moving a string in can replace the buffer the
    // record pointed to.
    endpoints_[index].host = hosts_[index].c_str();
    return *this;
}

TestConfig& TestConfig::token(std::size_t index, Bytes token) {
    tokens_[index] = std::move(token);
    // An empty token is always passed as null with length 0, since data() of an empty vector may
    // or may not be null.
    endpoints_[index].token = tokens_[index].empty() ? nullptr : tokens_[index].data();
    endpoints_[index].token_length = static_cast<uint32_t>(tokens_[index].size());
    return *this;
}

TestConfig& TestConfig::record(EventRecorder& recorder) {
    config_.on_log = &EventRecorder::on_log;
    config_.on_state = &EventRecorder::on_state;
    // Only the address is kept, so the recorder must outlive every callback of a client made from
    // this configuration.
    config_.user_data = &recorder;
    return *this;
}

// ---- TestClient ------------------------------------------------------------

TestClient::TestClient(TestConfig& config) : TestClient(config.config()) {}

TestClient::TestClient(const ovra_client_config& config) {
    // A failed creation does not throw: it leaves the handle null, which the destructor skips.
    // internals() and endpoint() dereference the handle unchecked, so they need a successful
    // creation and no successful destroy() before them.
    if (ovra_client_create(&config, &handle_) != OVRA_CLIENT_OK) handle_ = nullptr;
}

TestClient::~TestClient() {
    if (handle_ != nullptr) (void)ovra_client_destroy(handle_);
}

ovra::Client& TestClient::internals() const {
    return *handle_->client;
}

ovra::EndpointChannel& TestClient::endpoint(std::size_t index) const {
    return handle_->client->endpoint(index);
}

ovra_result TestClient::start() {
    return ovra_client_start(handle_);
}

ovra_result TestClient::stop() {
    return ovra_client_stop(handle_);
}

ovra_result TestClient::destroy() {
    const ovra_result result = ovra_client_destroy(handle_);
    // The handle is forgotten only on success; after a refused destroy the destructor tries once
    // more.
    if (result == OVRA_CLIENT_OK) handle_ = nullptr;
    return result;
}

std::string live_library_threads(const TestClient& client) {
    std::string names;
    // The separator goes before every name but the first, as in "event dispatcher, worker 0,
    // worker 1". The numbers are endpoint indexes, not client ids, and an empty result means no
    // thread exists.
    const auto add = [&names](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
    const ovra::Client& internals = client.internals();
    if (internals.event_thread().exists()) add("event dispatcher");
    for (std::size_t i = 0; i < internals.endpoint_count(); ++i) {
        if (internals.endpoint(i).worker_thread.exists()) add("worker " + std::to_string(i));
        if (internals.endpoint(i).dispatcher_thread.exists()) add("message dispatcher " + std::to_string(i));
    }
    return names;
}

ovra_client_stats TestClient::stats(uint32_t client_id) const {
    ovra_client_stats stats;
    ovra_client_stats_init(&stats);
    (void)ovra_client_get_stats(handle_, client_id, &stats);
    return stats;
}

std::string TestClient::last_error() const {
    // Zero-filled, so the result is an empty string if the call writes nothing.
    char buffer[512] = {};
    (void)ovra_client_copy_last_error(handle_, buffer, sizeof(buffer));
    return buffer;
}

std::optional<Bytes> TestClient::read(uint32_t client_id, milliseconds timeout) const {
    uint8_t buffer[OVRA_MAX_PAYLOAD_BYTES];
    uint32_t length = 0;
    const ovra_result result = ovra_client_read(handle_, client_id, buffer, sizeof(buffer), &length,
                                                static_cast<uint32_t>(timeout.count()));
    // Timeout, stop and error all become nullopt; a message of length 0 is still a message and
    // returns an empty Bytes.
    if (result != OVRA_CLIENT_OK) return std::nullopt;
    return Bytes(buffer, buffer + length);
}

// ---- EventRecorder ---------------------------------------------------------

void EventRecorder::on_log(void* user_data, uint32_t client_id, int32_t level, const char* text) {
    static_cast<EventRecorder*>(user_data)->add(
        RecordedEvent{RecordedEvent::Kind::log, client_id, level, 0, text, Clock::now(), std::string()});
}

void EventRecorder::on_state(void* user_data, uint32_t client_id, int32_t state, int32_t code) {
    static_cast<EventRecorder*>(user_data)->add(RecordedEvent{
        RecordedEvent::Kind::state, client_id, state, code, std::string(), Clock::now(), std::string()});
}

void EventRecorder::add(RecordedEvent event) {
    // Runs before the lock is taken, so the snapshot function may itself call events() without
    // deadlock. It is also read without the lock, so it must not be changed while callbacks can
    // arrive.
    if (snapshot_) event.snapshot = snapshot_();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

EventList EventRecorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

bool EventRecorder::wait_for(milliseconds timeout, const std::function<bool(const EventList&)>& done) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested at once and after each wake-up, so events recorded earlier count
    // too. It runs with the mutex held and must use the list it is given: calling events() from it
    // would deadlock.
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool EventRecorder::wait_for_states(int32_t state, std::size_t count, milliseconds timeout) const {
    return wait_for(timeout, [&](const EventList& events) {
        // Counts from the start of the recording, not from this call: after one CONNECTED, waiting
        // for a reconnection takes a count of 2.
        return count_events(events, [&](const RecordedEvent& e) { return e.is_state(state); }) >= count;
    });
}

std::string EventRecorder::describe() const {
    // Qualified because the member of the same name hides the free function.
    return support::describe(events());
}

// ---- free helpers ----------------------------------------------------------

std::size_t count_events(const EventList& events, const std::function<bool(const RecordedEvent&)>& match) {
    std::size_t count = 0;
    for (const RecordedEvent& event : events) {
        if (match(event)) ++count;
    }
    return count;
}

EventList only_states(const EventList& events) {
    EventList states;
    for (const RecordedEvent& event : events) {
        if (event.kind == RecordedEvent::Kind::state) states.push_back(event);
    }
    return states;
}

std::string event_line(const RecordedEvent& event) {
    static const char* const kStates[] = {"?", "CONNECTING", "CONNECTED", "DISCONNECTED", "STOPPED"};
    static const char* const kLevels[] = {"?", "info", "warning", "error"};
    if (event.kind == RecordedEvent::Kind::state) {
        // The range check keeps unknown values out of the table: state 3 with code 5 gives "state
        // DISCONNECTED 5", state 9 with code 5 gives "state ? 5".
        const char* name = event.value >= 1 && event.value <= 4 ? kStates[event.value] : "?";
        return std::string("state ") + name + " " + std::to_string(event.code);
    }
    const char* level = event.value >= 1 && event.value <= 3 ? kLevels[event.value] : "?";
    return std::string(level) + " " + event.text;
}

std::vector<std::string> event_lines(const EventList& events, uint32_t client_id) {
    std::vector<std::string> lines;
    for (const RecordedEvent& event : events) {
        if (event.client_id == client_id) lines.push_back(event_line(event));
    }
    return lines;
}

std::string describe(const EventList& events) {
    std::ostringstream out;
    if (events.empty()) return "  (no events)\n";
    // Times are shown relative to the first listed event, so front() needs the empty check above.
    // An event 35 ms later prints as "+35ms".
    const Clock::time_point first = events.front().at;
    for (const RecordedEvent& event : events) {
        out << "  +" << std::chrono::duration_cast<milliseconds>(event.at - first).count() << "ms client "
            << event.client_id << ' ' << event_line(event) << '\n';
    }
    return out.str();
}

}  // namespace ovra::support
