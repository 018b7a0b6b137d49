// Threads: the main thread (this file) and the library's threads, which
// reach the recorder only through on_message. The main thread stops the
// client before it finishes the file, so no message arrives after that.
#include "record/record_session.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_error.h"
#include "ovra_tcp_client.h"
#include "record/recorder.h"
#include "sample_server/stop_signal.h"

namespace ovra::record {

namespace {

using Clock = std::chrono::steady_clock;

// How often the main thread looks for the end.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Flushed line by line, so that output shows up at once even when the stream is a pipe or a file.
void write_line(std::FILE* stream, const std::string& line) {
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

// Runs on the library's threads. user_data is the Recorder that run_recording put into the config,
// so the recorder has to outlive the client.
void on_message(void* user_data, uint32_t client_id, const uint8_t* data, uint32_t length) {
    static_cast<Recorder*>(user_data)->record(client_id, data, length);
}

// The server's address in the packets: the host when it is dotted IPv4
// text, 0.0.0.0 for a name.
uint32_t server_address(const std::string& host) {
    uint32_t address = 0;
    int parts = 0;
    std::size_t at = 0;
    while (parts < 4) {
        std::size_t end = at;
        uint32_t value = 0;
        // Three digits at most keep value at 999 or less. A fourth digit stays at host[end] and
        // fails the dot check below, so "1234.1.1.1" gives 0.
        while (end < host.size() && end - at < 3 && host[end] >= '0' && host[end] <= '9')
            value = value * 10 + static_cast<uint32_t>(host[end++] - '0');
        // end == at means a part without digits, as in "1..2.3".
        if (end == at || value > 255) return 0;
        address = (address << 8) | value;
        ++parts;
        if (parts < 4 && (end >= host.size() || host[end] != '.')) return 0;
        at = end + 1;
        if (parts == 4 && end != host.size()) return 0;
    }
    return address;
}

const char* reason_text(EndReason reason) {
    switch (reason) {
        case EndReason::duration:
            return "the duration passed";
        case EndReason::count:
            return "the message limit was reached";
        case EndReason::size:
            return "the size limit was reached";
        case EndReason::failed:
            return "the file failed";
        default:
            return "stopped";
    }
}

// Polls, because an end can come from three sides: the recorder itself (a limit or a failed file),
// the stop signal, or the clock. The first two are noticed up to about one poll interval late.
// When a stop request and the duration fall into the same pass, the stop request is made first and
// stays the reason.
void wait_for_end(Recorder& recorder, uint64_t duration_seconds) {
    const Clock::time_point begin = Clock::now();
    while (recorder.end_reason() == EndReason::running) {
        std::this_thread::sleep_for(kPollInterval);
        if (ovra::sample::stop_requested()) recorder.request_end(EndReason::stopped);
        if (duration_seconds != 0 && Clock::now() - begin >= std::chrono::seconds(duration_seconds))
            recorder.request_end(EndReason::duration);
    }
}

}  // namespace

// The order of steps carries the safety of the threads: the recorder exists before the client that
// calls it, the client is stopped before finish(), the statistics are read while the client still
// exists, and the client is destroyed before the recorder goes out of scope.
int run_recording(const RecordSettings& settings) {
    std::vector<capture::EndpointInfo> endpoints;
    for (std::size_t i = 0; i < settings.ports.size(); ++i) {
        capture::EndpointInfo endpoint;
        endpoint.client_id = static_cast<uint32_t>(i);
        endpoint.server_address = server_address(settings.host);
        endpoint.port = settings.ports[i];
        // The description gets the token's length, not its text, so the token does not enter the
        // capture this way.
        endpoint.description = settings.host + ":" + std::to_string(settings.ports[i]) + ", token of " +
                               std::to_string(settings.token.size()) + " bytes";
        endpoints.push_back(endpoint);
    }
    std::unique_ptr<Recorder> recorder;
    // Opening the file comes before any use of the client, so a path that cannot be written ends
    // the run without a connection.
    try {
        recorder = std::make_unique<Recorder>(settings.output, settings.max_bytes, settings.message_count,
                                              endpoints);
    } catch (const capture::CaptureError& failure) {
        write_line(stderr, std::string("ovra_record: ") + failure.what());
        return 1;
    }

    // Holds kMaxEndpoints entries, so settings.ports must not be longer; parse_record_options
    // ensures that. The host and token pointers set below point into settings, which stays alive
    // for the whole call.
    std::array<ovra_client_endpoint_config, Recorder::kMaxEndpoints> configs{};
    for (std::size_t i = 0; i < settings.ports.size(); ++i) {
        ovra_client_endpoint_config& endpoint = configs[i];
        ovra_client_endpoint_config_init(&endpoint);
        endpoint.client_id = static_cast<uint32_t>(i);
        endpoint.host = settings.host.c_str();
        endpoint.port = settings.ports[i];
        endpoint.token = reinterpret_cast<const uint8_t*>(settings.token.data());
        endpoint.token_length = static_cast<uint32_t>(settings.token.size());
    }
    ovra_client_config config;
    ovra_client_config_init(&config);
    config.endpoints = configs.data();
    config.endpoint_count = static_cast<uint32_t>(settings.ports.size());
    // A full queue makes the client stop reading, never lose a message.
    config.queue_full_policy = OVRA_QUEUE_FULL_BLOCK;
    config.on_message = on_message;
    config.user_data = recorder.get();

    ovra_client* client = nullptr;
    const ovra_result created = ovra_client_create(&config, &client);
    if (created != OVRA_CLIENT_OK) {
        write_line(stderr, std::string("ovra_record: create failed: ") + ovra_client_result_string(created));
        recorder->finish();
        return 1;
    }
    // Installed before the start, so that a stop requested while the client is starting is seen by
    // wait_for_end.
    ovra::sample::install_stop_handler();
    const ovra_result started = ovra_client_start(client);
    if (started != OVRA_CLIENT_OK) {
        char last_error[512] = {};
        // The error text is fetched through the client handle, so this has to come before the
        // destroy.
        ovra_client_copy_last_error(client, last_error, sizeof(last_error));
        write_line(stderr, std::string("ovra_record: start failed: ") + ovra_client_result_string(started) +
                               (last_error[0] != '\0' ? std::string(": ") + last_error : std::string()));
        // Destroyed ahead of finish(), which requires that no callback reaches record() any more.
        ovra_client_destroy(client);
        recorder->finish();
        return 1;
    }

    wait_for_end(*recorder, settings.duration_seconds);
    // The reason is settled by now, as the wait ends only once one is set. If the file fails
    // later, this text stays the same and file_ok carries the failure.
    const EndReason reason = recorder->end_reason();
    const ovra_result stopped = ovra_client_stop(client);
    const bool file_ok = recorder->finish();

    uint64_t total = 0;
    for (std::size_t i = 0; i < settings.ports.size(); ++i) {
        // The message count comes from the recorder, the other figures from the library. The two
        // may differ in scope, since record() ignores messages that arrive after the end was
        // requested.
        ovra_client_stats stats;
        ovra_client_stats_init(&stats);
        (void)ovra_client_get_stats(client, static_cast<uint32_t>(i), &stats);
        const uint64_t messages = recorder->messages(static_cast<uint32_t>(i));
        total += messages;
        write_line(stdout, "client=" + std::to_string(i) + " messages=" + std::to_string(messages) +
                               " bytes=" + std::to_string(stats.bytes_received) +
                               " dropped=" + std::to_string(stats.messages_dropped) +
                               " reconnects=" + std::to_string(stats.reconnects) +
                               " queue_full=" + std::to_string(stats.queue_full_events));
    }
    write_line(stdout, "recorded " + std::to_string(total) + " messages, " +
                           std::to_string(recorder->file_bytes()) + " bytes, to " + settings.output + " (" +
                           reason_text(reason) + ")");
    // A failed file, stop or destroy each sets the code to 1 without skipping the steps after it,
    // so the client is destroyed in any case.
    int code = 0;
    if (!file_ok) {
        write_line(stderr, "ovra_record: " + recorder->error());
        code = 1;
    }
    if (stopped != OVRA_CLIENT_OK) {
        write_line(stderr, std::string("ovra_record: stop failed: ") + ovra_client_result_string(stopped));
        code = 1;
    }
    if (ovra_client_destroy(client) != OVRA_CLIENT_OK) code = 1;
    return code;
}

}  // namespace ovra::record
