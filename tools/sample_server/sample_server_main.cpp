// ovra_sample_server: listens on one to three ports of 127.0.0.1 (or another
// IPv4 address) and sends numbered frames to every client; see --help.
// --version prints the release of ovra_tcp_client it belongs to. With
// --replay it serves a recording of ovra_record instead.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "capture/capture_reader.h"
#include "sample_server/frame_server.h"
#include "sample_server/replay_feed.h"
#include "sample_server/server_options.h"
#include "sample_server/stop_signal.h"

namespace {

const char* const kProgram = "ovra_sample_server";

// Text and line end go out in one call, so lines from several server threads do not mix; the flush
// lets a program reading a pipe see each line at once.
void print_line(std::FILE* stream, const std::string& line) {
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

// Writes the ports to path through a temporary file, so that a reader never
// sees a partial list.
bool write_ready_file(const std::string& path, const std::vector<uint16_t>& ports) {
    const std::string temporary = path + ".tmp";
    {
        // The inner scope closes the stream, and so writes out its buffer, before the file is
        // renamed.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < ports.size(); ++i) out << (i == 0 ? "" : " ") << ports[i];
        out << "\n";
        if (!out) return false;
    }
    // On Windows rename does not replace an existing file, so an old list is removed first. Its
    // result is ignored because usually there is none. For a moment no file exists at path, which
    // a reader has to take as not ready yet.
    std::remove(path.c_str());
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The recording, loaded and checked whole before anything is served, and
// the ports it is served on; false (after the message) when it cannot be.
bool load_replay(ovra::sample::ServerSettings& settings, std::unique_ptr<ovra::sample::ReplayFeed>& feed,
                 int& exit_code) {
    ovra::capture::Recording recording;
    try {
        recording = ovra::capture::read_capture(settings.replay_file);
    } catch (const ovra::capture::CaptureError& failure) {
        print_line(stderr, std::string(kProgram) + ": " + failure.what());
        exit_code = 1;
        return false;
    }
    const std::size_t endpoints = recording.endpoints.size();
    // With two recorded endpoints, either no ports or exactly two are accepted. More than three
    // endpoints are refused even without ports, since the server listens on three at most.
    if (endpoints > 3 || (!settings.ports.empty() && settings.ports.size() != endpoints)) {
        print_line(stderr, std::string(kProgram) + ": " + settings.replay_file + " holds " +
                               std::to_string(endpoints) + " endpoints: give as many ports, or none");
        exit_code = 2;
        return false;
    }
    // Ports and endpoints are matched by position, here and when ports are given, so the server's
    // port index can serve as the endpoint index in ReplayFeed::next.
    if (settings.ports.empty()) {
        for (const ovra::capture::RecordedEndpoint& endpoint : recording.endpoints)
            settings.ports.push_back(endpoint.port);
    }
    if (!recording.complete()) {
        print_line(stderr, std::string(kProgram) + ": warning: " + settings.replay_file +
                               " was not finished by its recorder (no closing statistics): serving the "
                               "messages it holds, which may not be all that were received");
    }
    // The recording is moved into the feed, so the checks that read it have to come before this
    // line.
    feed = std::make_unique<ovra::sample::ReplayFeed>(std::move(recording), settings.replay_speed);
    return true;
}

}  // namespace

// Goes from options to recording, listening, accepting, waiting and stopping, in that order. A
// recording that cannot be used ends the program before a port is opened.
int main(int argc, char** argv) {
    using ovra::sample::OptionsResult;
    const OptionsResult options = ovra::sample::parse_server_options(argc, argv);
    if (options.action == OptionsResult::help || options.action == OptionsResult::version) {
        const std::string text = options.action == OptionsResult::help ? ovra::sample::usage_text(kProgram)
                                                                       : ovra::sample::version_text(kProgram);
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (options.action == OptionsResult::rejected) {
        print_line(stderr, std::string(kProgram) + ": " + options.error);
        print_line(stderr, std::string("Try '") + kProgram + " --help'.");
        return 2;
    }
    // A copy, because load_replay may fill in the ports.
    ovra::sample::ServerSettings settings = options.settings;
    std::unique_ptr<ovra::sample::ReplayFeed> feed;
    if (!settings.replay_file.empty()) {
        int exit_code = 0;
        if (!load_replay(settings, feed, exit_code)) return exit_code;
    }

    try {
        // Declared before the server, so it is destroyed after the server and its sockets.
        ovra::sample::SocketRuntime runtime;
        const ovra::sample::LogSink log = [](const std::string& line) { print_line(stdout, line); };
        // A plain pointer is enough for the callback: feed is declared outside this block and so
        // outlives the server, whose threads are joined in its destructor. It is null without
        // --replay, which is what selects the constructor below.
        const ovra::sample::ReplayFeed* replay = feed.get();
        std::unique_ptr<ovra::sample::FrameServer> serving =
            replay == nullptr ? std::make_unique<ovra::sample::FrameServer>(settings, log)
                              : std::make_unique<ovra::sample::FrameServer>(
                                    settings, log,
                                    ovra::sample::MessageFeed([replay](std::size_t index, uint64_t sequence,
                                                                       ovra::sample::FeedMessage& m) {
                                        // Called by several connection threads at once without a
                                        // lock, which works because next() is const and only reads
                                        // the tables.
                                        return replay->next(index, sequence, m);
                                    }));
        ovra::sample::FrameServer& server = *serving;
        try {
            // Listening is separate from start() so that a port failure is reported, and the bound
            // ports are printed, before any client is served.
            server.listen();
        } catch (const ovra::sample::ServerError& failure) {
            print_line(stderr, std::string(kProgram) + ": " + failure.what());
            return 1;
        }
        for (std::size_t i = 0; i < server.bound_ports().size(); ++i) {
            const std::string port = std::to_string(server.bound_ports()[i]);
            print_line(stdout, "listening on " + settings.address + ":" + port);
            if (replay != nullptr) {
                const ovra::capture::RecordedEndpoint& endpoint = replay->recording().endpoints[i];
                print_line(stdout, "port " + port + " replays endpoint " +
                                       std::to_string(endpoint.client_id) + ": " +
                                       std::to_string(endpoint.messages.size()) + " messages");
            }
        }
        ovra::sample::install_stop_handler();
        server.start();
        // Written after start(), so whoever waits for the file finds a server that already
        // accepts. If writing fails, the server is stopped, as nobody waiting for the file would
        // learn the ports.
        if (!settings.ready_file.empty() && !write_ready_file(settings.ready_file, server.bound_ports())) {
            print_line(stderr, std::string(kProgram) + ": cannot write " + settings.ready_file);
            server.stop();
            return 1;
        }

        const auto begin = std::chrono::steady_clock::now();
        const auto limit = std::chrono::seconds(settings.duration_seconds);
        // The stop request is polled, so it takes effect after up to about 50 ms. The steady clock
        // keeps the duration independent of changes to the system time, and a duration of 0 leaves
        // only the stop request to end the loop.
        while (!ovra::sample::stop_requested() &&
               (settings.duration_seconds == 0 || std::chrono::steady_clock::now() - begin < limit)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Joins the server's threads, so the two totals printed next no longer change.
        server.stop();
        print_line(stdout, "stopped after " + std::to_string(server.connections_accepted()) +
                               " connections and " + std::to_string(server.messages_sent()) + " messages");
    } catch (const std::exception& failure) {
        print_line(stderr, std::string(kProgram) + ": " + failure.what());
        return 1;
    }
    return 0;
}
