// ovra_sample_server: listens on one to three ports of 127.0.0.1 (or another
// IPv4 address) and sends numbered frames to every client; see --help.
// --version prints the release of ovra_tcp_client it belongs to.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "sample_server/frame_server.h"
#include "sample_server/server_options.h"
#include "sample_server/stop_signal.h"

namespace {

const char* const kProgram = "ovra_sample_server";

// Flushes after every line, because stdout is fully buffered when it goes to a pipe or file and a
// waiting reader would otherwise see nothing. The line passes through %s, so percent signs in it
// print as they are.
void print_line(std::FILE* stream, const std::string& line) {
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

// Writes the ports to path through a temporary file, so that a reader never
// sees a partial list.
bool write_ready_file(const std::string& path, const std::vector<uint16_t>& ports) {
    // Sits beside path, so the rename stays within one directory and one file system.
    const std::string temporary = path + ".tmp";
    {
        // The inner block closes the stream before the rename below; Windows does not rename a
        // file that is still open this way.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < ports.size(); ++i) out << (i == 0 ? "" : " ") << ports[i];
        out << "\n";
        if (!out) return false;
    }
    // On Windows std::rename fails when the target exists, so an old file goes first. The result
    // is ignored, since usually there is nothing to remove.
    std::remove(path.c_str());
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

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
    const ovra::sample::ServerSettings& settings = options.settings;

    try {
        // Declared before the server, so it is destroyed after it: the socket runtime has to
        // outlast the sockets that use it.
        ovra::sample::SocketRuntime runtime;
        ovra::sample::FrameServer server(settings, [](const std::string& line) { print_line(stdout, line); });
        try {
            server.listen();
        } catch (const ovra::sample::ServerError& failure) {
            print_line(stderr, std::string(kProgram) + ": " + failure.what());
            return 1;
        }
        // Asks the server instead of reading settings.ports, where a port given as 0 would still
        // be 0.
        for (const uint16_t port : server.bound_ports()) {
            print_line(stdout, "listening on " + settings.address + ":" + std::to_string(port));
        }
        ovra::sample::install_stop_handler();
        server.start();
        // Comes after listen(), so whoever waits for the file finds every listed port open. A
        // failure here ends the run, as such a reader would wait in vain.
        if (!settings.ready_file.empty() && !write_ready_file(settings.ready_file, server.bound_ports())) {
            print_line(stderr, std::string(kProgram) + ": cannot write " + settings.ready_file);
            server.stop();
            return 1;
        }

        // The steady clock does not jump when the system time is changed, so the duration holds.
        const auto begin = std::chrono::steady_clock::now();
        const auto limit = std::chrono::seconds(settings.duration_seconds);
        while (!ovra::sample::stop_requested() &&
               (settings.duration_seconds == 0 || std::chrono::steady_clock::now() - begin < limit)) {
            // A stop request or the end of the duration is noticed at the next wake-up: with
            // --duration 1 the loop ends roughly 1.00 to 1.05 seconds after it began.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        server.stop();
        print_line(stdout, "stopped after " + std::to_string(server.connections_accepted()) +
                               " connections and " + std::to_string(server.messages_sent()) + " messages");
    } catch (const std::exception& failure) {
        print_line(stderr, std::string(kProgram) + ": " + failure.what());
        return 1;
    }
    return 0;
}
