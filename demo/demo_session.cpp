// Threads: the main thread and one reader per endpoint. The run flag is
// written only by the main thread and read by every reader before each read;
// each message counter is incremented only by its own reader and read by the
// main thread after every reader has been joined. The console mutex is taken
// only by the readers around a message line.
#include "demo/demo_session.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovra_tcp_client.h"

namespace ovra::demo {

namespace {

// Bounds how long a reader on a quiet endpoint blocks before it looks at the run flag again.
constexpr uint32_t kReadTimeoutMs = 200;
// Sizes the fixed arrays below. run_session does not check the port count against it; it relies on
// parse_command_line yielding three ports at most.
constexpr size_t kMaxEndpoints = 3;

// Writes text as it stands and flushes it: with the output a pipe or a file
// the C runtime would otherwise hold every line until the program ends.
void write_text(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The prefix, the result's text, ": " and the last-error text if there is one, LF.
void print_client_error(ovra_client* client, const char* prefix, ovra_result code) {
    // Zeroed so that the test below finds an empty text if nothing is written here.
    char last_error[512] = {};
    ovra_client_copy_last_error(client, last_error, sizeof(last_error));
    std::string line = prefix;
    line += ovra_client_result_string(code);
    if (last_error[0] != '\0') {
        line += ": ";
        line += last_error;
    }
    line += "\n";
    write_text(stderr, line);
}

// Lives on the stack of run_session and is shared by reference with the readers, which therefore
// have to be joined before that function returns.
struct RunState {
    std::atomic<bool> running{false};
    std::array<std::atomic<uint64_t>, kMaxEndpoints> message_counts{};
    std::mutex console_mutex;
};

// Owned by its reader thread, but client and state are only borrowed and must outlive that thread.
struct ReaderContext {
    ovra_client* client;
    uint32_t endpoint_index;
    uint64_t print_every;
    RunState& state;
};

void run_reader(std::unique_ptr<ReaderContext> context) {
    std::array<uint8_t, OVRA_MAX_PAYLOAD_BYTES> buffer{};
    std::string line;
    // The text around the payload needs at most 71 bytes, even with 10-digit index and length and
    // a 20-digit count, so 96 spare bytes let the line be reused without growing.
    line.reserve(buffer.size() + 96);
    const uint32_t index = context->endpoint_index;
    RunState& state = context->state;

    while (state.running.load()) {
        uint32_t length = 0;
        const ovra_result result =
            ovra_client_read(context->client, index, buffer.data(), static_cast<uint32_t>(buffer.size()),
                             &length, kReadTimeoutMs);
        // Neither result counts as a failure; going round again lets the loop condition decide
        // whether the run is over.
        if (result == OVRA_CLIENT_TIMEOUT || result == OVRA_CLIENT_STOPPED) continue;
        if (result != OVRA_CLIENT_OK) {
            // A failed read ends this reader alone. The other readers and the main thread carry on
            // until the run ends.
            write_text(stderr, "client " + std::to_string(index) +
                                   " read failed: " + ovra_client_result_string(result) + "\n");
            break;
        }
        // fetch_add returns the old value, so one is added to number this message. With
        // print_every 500, messages 500, 1000 and so on are printed and the rest are only counted.
        const uint64_t count = state.message_counts[index].fetch_add(1) + 1;
        if (count % context->print_every != 0) continue;

        std::lock_guard<std::mutex> console(state.console_mutex);
        line.assign("[client=");
        line += std::to_string(index);
        line += "] count=";
        line += std::to_string(count);
        line += " length=";
        line += std::to_string(length);
        line += " data=";
        // Appended by length because the payload may hold zero bytes, and the buffer may still
        // hold the tail of an earlier, longer message.
        line.append(reinterpret_cast<const char*>(buffer.data()), length);
        line += "\n";
        write_text(stdout, line);
    }
}

// Sleeps until the monotonic clock has advanced by seconds (> 0).
void sleep_for_seconds(int seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // The whole seconds left before the clock's largest time point. Comparing with it first keeps
    // the addition below from overflowing.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    const Clock::time_point deadline =
        seconds >= limit.count() ? Clock::time_point::max() : now + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

// Reads one line from standard input; the end of input ends it as well.
void wait_for_enter() {
    // An int, not a char, so that EOF stays distinct from every byte read.
    int c = 0;
    do {
        c = std::fgetc(stdin);
    } while (c != EOF && c != '\n');
}

// A positive run time sleeps that long without touching standard input. An unset variable, "0",
// "-5" or "abc" all wait for Enter instead.
void wait_for_end_of_run() {
    const char* run_seconds_text = std::getenv("OVRA_DEMO_RUN_SECONDS");
    const int run_seconds = parse_run_seconds(run_seconds_text);
    if (run_seconds > 0) {
        sleep_for_seconds(run_seconds);
        return;
    }
    write_text(stdout, "Client started. Press Enter to stop.\n");
    wait_for_enter();
}

}  // namespace

// Runs one session from client creation to destruction and returns the process-style result: 0
// when everything worked, 1 when create, start, a reader thread, stop or destroy failed. A read
// that fails during the run does not change it.
int run_session(const DemoArguments& arguments) {
    const size_t endpoint_count = arguments.ports.size();

    std::array<ovra_client_endpoint_config, kMaxEndpoints> endpoints{};
    for (size_t i = 0; i < endpoint_count; ++i) {
        ovra_client_endpoint_config& endpoint = endpoints[i];
        ovra_client_endpoint_config_init(&endpoint);
        endpoint.client_id = static_cast<uint32_t>(i);
        // Host and token point into arguments, which stays alive until after the client is
        // destroyed.
        endpoint.host = arguments.host.c_str();
        endpoint.port = arguments.ports[i];
        endpoint.token = reinterpret_cast<const uint8_t*>(arguments.token.data());
        // Clamped because a plain cast would wrap: a size of 2^32 + 5 would be passed on as 5.
        endpoint.token_length =
            static_cast<uint32_t>(arguments.token.size() > UINT32_MAX ? UINT32_MAX : arguments.token.size());
    }

    ovra_client_config config;
    ovra_client_config_init(&config);
    config.endpoints = endpoints.data();
    config.endpoint_count = static_cast<uint32_t>(endpoint_count);
    config.queue_full_policy = OVRA_QUEUE_FULL_DISCONNECT;

    ovra_client* client = nullptr;
    const ovra_result created = ovra_client_create(&config, &client);
    if (created != OVRA_CLIENT_OK) {
        // There is no client yet to ask for its last error or to destroy, so only the result's
        // text is written.
        write_text(stderr, std::string("create failed: ") + ovra_client_result_string(created) + "\n");
        return 1;
    }

    const ovra_result started = ovra_client_start(client);
    if (started != OVRA_CLIENT_OK) {
        // The last error is read through the client, so this has to come before the destroy.
        print_client_error(client, "start failed: ", started);
        ovra_client_destroy(client);
        return 1;
    }

    RunState state;
    // Set before any thread exists; a reader that found it false would leave at once.
    state.running.store(true);
    for (std::atomic<uint64_t>& count : state.message_counts) count.store(0);

    std::vector<std::thread> readers;
    bool readers_started = true;
    for (size_t i = 0; i < endpoint_count; ++i) {
        try {
            auto context = std::make_unique<ReaderContext>(
                ReaderContext{client, static_cast<uint32_t>(i), arguments.print_every, state});
            readers.emplace_back(run_reader, std::move(context));
        } catch (const std::exception& failure) {
            // The loop stops at the first failure, but readers already started are still joined
            // below. If the third thread fails, the first two shut down normally, the wait is
            // skipped and the function returns 1.
            write_text(stderr, std::string("reader thread failed to start: ") + failure.what() + "\n");
            readers_started = false;
            break;
        }
    }

    if (readers_started) wait_for_end_of_run();

    // Cleared before the stop, so a reader whose read returns OVRA_CLIENT_STOPPED because of it
    // finds the flag false and leaves its loop.
    state.running.store(false);
    const ovra_result stopped = ovra_client_stop(client);
    // The readers use both client and state, so the final counts and the destroy have to wait for
    // them. Destroying a thread object that is still joinable would also end the program.
    for (std::thread& reader : readers) reader.join();

    // Statistics are taken after the stop and before the destroy, for every endpoint, including
    // one whose reader never started, which shows messages=0.
    for (size_t i = 0; i < endpoint_count; ++i) {
        ovra_client_stats stats;
        ovra_client_stats_init(&stats);
        (void)ovra_client_get_stats(client, static_cast<uint32_t>(i), &stats);
        write_text(stdout, "client=" + std::to_string(i) +
                               " messages=" + std::to_string(state.message_counts[i].load()) +
                               " bytes=" + std::to_string(stats.bytes_received) +
                               " dropped=" + std::to_string(stats.messages_dropped) +
                               " reconnects=" + std::to_string(stats.reconnects) +
                               " queue_full=" + std::to_string(stats.queue_full_events) + "\n");
    }

    // Reported only now, so a failed stop still gets its readers joined and its statistics
    // printed.
    if (stopped != OVRA_CLIENT_OK) {
        print_client_error(client, "stop failed: ", stopped);
        ovra_client_destroy(client);
        return 1;
    }
    // The client is destroyed even when a reader failed to start; either failure gives 1.
    if (ovra_client_destroy(client) != OVRA_CLIENT_OK) return 1;
    return readers_started ? 0 : 1;
}

}  // namespace ovra::demo
