// ovra_demo against a frame server on 127.0.0.1: timed runs whose message and
// statistics lines show what the server sent, and interactive runs that end
// at the end of input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "demo_process.h"
#include "sample_server/frame_server.h"
#include "sample_server/server_socket.h"

namespace {

using ovra::demo_test::ChildResult;
using ovra::demo_test::run_demo;
using ovra::demo_test::time_scale;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    EXPECT_EQ(begin, text.size()) << "output does not end with a line feed";
    return lines;
}

std::string stats_line(std::size_t index, uint64_t messages, uint64_t bytes) {
    return "client=" + std::to_string(index) + " messages=" + std::to_string(messages) +
           " bytes=" + std::to_string(bytes) + " dropped=0 reconnects=0 queue_full=0";
}

std::string message_line(std::size_t index, uint64_t count, const std::string& payload) {
    return "[client=" + std::to_string(index) + "] count=" + std::to_string(count) +
           " length=" + std::to_string(payload.size()) + " data=" + payload;
}

// A server on three ports of 127.0.0.1 that sends count messages on every
// connection (payloads(port index, sequence)) and then holds it open.
class ThreePortServer {
public:
    ThreePortServer(uint64_t count, std::function<std::string(std::size_t, uint64_t)> payloads) {
        ovra::sample::ServerSettings settings;
        settings.ports = {0, 0, 0};
        settings.messages_per_second = 0;
        settings.message_count = count;
        settings.token_wait_ms = 100;
        server_ = std::make_unique<ovra::sample::FrameServer>(
            settings, nullptr, [payloads](std::size_t port_index, uint16_t, uint64_t sequence) {
                return payloads(port_index, sequence);
            });
        server_->listen();
        server_->start();
    }
    ~ThreePortServer() { server_->stop(); }

    std::string port(std::size_t index) const { return std::to_string(server_->bound_ports()[index]); }
    ovra::sample::FrameServer& server() { return *server_; }

private:
    ovra::sample::SocketRuntime runtime_;
    std::unique_ptr<ovra::sample::FrameServer> server_;
};

// The run time of a timed run: long enough for loopback traffic on a slow,
// loaded machine.
int run_seconds() {
    return static_cast<int>(std::ceil(2 * time_scale()));
}

struct TimedRun {
    ChildResult result;
    double seconds;
};

TimedRun run_timed(const std::vector<std::string>& arguments) {
    const auto begin = std::chrono::steady_clock::now();
    TimedRun run{run_demo(arguments, std::to_string(run_seconds())), 0};
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return run;
}

// Message lines of one client, in output order.
std::map<std::string, std::vector<std::string>> message_lines_by_client(
    const std::vector<std::string>& lines) {
    std::map<std::string, std::vector<std::string>> by_client;
    for (const std::string& line : lines) by_client[line.substr(0, line.find(']') + 1)].push_back(line);
    return by_client;
}

TEST(DemoRun, TimedRunWithDefaultPrintEveryShowsEvery500thMessageAndTheStatistics) {
    const uint64_t count = 1000;
    auto payload = [](std::size_t index, uint64_t sequence) {
        return "endpoint " + std::to_string(index) + " message " + std::to_string(sequence);
    };
    ThreePortServer server(count, payload);

    // Quoted and signed ports are accepted; the token's quotes are removed.
    const TimedRun run = run_timed({"'tok'", "127.0.0.1", "+" + server.port(0), "\"" + server.port(1) + "\"",
                                    "'" + server.port(2) + "'"});
    ASSERT_TRUE(run.result.started) << run.result.error;
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.result.standard_error, "");
    EXPECT_GE(run.seconds, run_seconds() - 0.05);

    const std::vector<std::string> lines = lines_of(run.result.standard_output);
    ASSERT_EQ(lines.size(), 9u)
        << run.result.standard_output;  // no prompt: 6 message lines, 3 statistics lines
    const auto by_client = message_lines_by_client({lines.begin(), lines.begin() + 6});
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string client = "[client=" + std::to_string(i) + "]";
        ASSERT_EQ(by_client.count(client), 1u) << run.result.standard_output;
        EXPECT_EQ(by_client.at(client), (std::vector<std::string>{message_line(i, 500, payload(i, 500)),
                                                                  message_line(i, 1000, payload(i, 1000))}));
        uint64_t bytes = 0;
        for (uint64_t n = 1; n <= count; ++n) bytes += 4 + payload(i, n).size();
        EXPECT_EQ(lines[6 + i], stats_line(i, count, bytes));
    }
    EXPECT_EQ(server.server().token_lengths(), (std::vector<int64_t>{3, 3, 3}));
}

TEST(DemoRun, PrintEveryOnePrintsEveryMessageByteForByte) {
    const std::vector<std::string> payloads = {"first", "", std::string("tab\there\xff\x01 end", 14)};
    ThreePortServer server(payloads.size(), [&payloads](std::size_t index, uint64_t sequence) {
        return sequence == 1 ? payloads[0] + " " + std::to_string(index) : payloads[sequence - 1];
    });

    // An empty token (a pair of quotes) is sent as zero bytes.
    const TimedRun run =
        run_timed({"\"\"", "127.0.0.1", server.port(0), server.port(1), server.port(2), "'1'"});
    ASSERT_TRUE(run.result.started) << run.result.error;
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.result.standard_error, "");

    const std::vector<std::string> lines = lines_of(run.result.standard_output);
    ASSERT_EQ(lines.size(), 12u) << run.result.standard_output;
    const auto by_client = message_lines_by_client({lines.begin(), lines.begin() + 9});
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string first = payloads[0] + " " + std::to_string(i);
        EXPECT_EQ(by_client.at("[client=" + std::to_string(i) + "]"),
                  (std::vector<std::string>{message_line(i, 1, first), message_line(i, 2, ""),
                                            message_line(i, 3, payloads[2])}));
        EXPECT_EQ(lines[9 + i], stats_line(i, 3, 12 + first.size() + payloads[2].size()));
    }
    // A zero-length message ends its line right after "data=".
    EXPECT_NE(run.result.standard_output.find("count=2 length=0 data=\n"), std::string::npos);
    EXPECT_EQ(server.server().token_lengths(), (std::vector<int64_t>{0, 0, 0}));
}

TEST(DemoRun, InteractiveRunPromptsAndEndsAtEndOfInputOrEnter) {
    // A listener that never accepts: the client connects and receives nothing.
    ovra::sample::SocketRuntime runtime;
    const ovra::sample::Socket listener = ovra::sample::listen_on("127.0.0.1", 0, 16);
    const std::string port = std::to_string(ovra::sample::local_port(listener));

    struct Case {
        const char* run_seconds;  // "" removes the variable
        const char* input;
    };
    const Case cases[] = {{"", ""}, {"", "\n"}, {"0", ""}, {"-1", ""}, {"abc", "\nmore\n"}};
    for (const Case& c : cases) {
        const ChildResult result = run_demo({"tok", "127.0.0.1", port, port}, c.run_seconds, c.input);
        ASSERT_TRUE(result.started) << result.error;
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0) << c.run_seconds;
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(result.standard_output, "Client started. Press Enter to stop.\n" + stats_line(0, 0, 0) +
                                              "\n" + stats_line(1, 0, 0) + "\n")
            << "OVRA_DEMO_RUN_SECONDS=" << c.run_seconds;
    }
}

// With standard output a pipe, each line reaches it as it is written, while
// the program still waits for Enter: the prompt, then every message line.
// What the program writes in all stays the same, byte for byte.
TEST(DemoRun, EveryLineReachesAPipeWhileTheProgramRuns) {
    const uint64_t count = 3;
    auto payload = [](std::size_t index, uint64_t sequence) {
        return "endpoint " + std::to_string(index) + " message " + std::to_string(sequence);
    };
    ThreePortServer server(count, payload);
    const std::vector<std::string> arguments = {"tok",          "127.0.0.1",    server.port(0),
                                                server.port(1), server.port(2), "1"};
    const std::string prompt = "Client started. Press Enter to stop.\n";
    // Every one of these is written while the program waits on its input.
    std::vector<std::string> awaited = {prompt};
    for (std::size_t i = 0; i < 3; ++i) {
        for (uint64_t n = 1; n <= count; ++n) awaited.push_back(message_line(i, n, payload(i, n)) + "\n");
    }
    ovra::demo_test::ChildOptions options;
    options.unset_environment.push_back("OVRA_DEMO_RUN_SECONDS");
    options.hold_input_until_output = awaited;
    options.input_hold_ms = static_cast<int>(std::lround(10000 * time_scale()));
    options.timeout_ms = static_cast<int>(std::lround(120000 * time_scale()));
    const ChildResult result =
        ovra::demo_test::run_child(ovra::demo_test::demo_program(), arguments, options);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.held_output_seen) << "not all seen while the program ran:\n" << result.standard_output;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_error, "");

    // The prompt and the readers' lines come from different threads:
    // the prompt is one whole line somewhere before the statistics.
    std::vector<std::string> lines = lines_of(result.standard_output);
    ASSERT_EQ(lines.size(), 1 + 3 * count + 3) << result.standard_output;
    const auto prompt_line = std::find(lines.begin(), lines.end() - 3, prompt.substr(0, prompt.size() - 1));
    ASSERT_NE(prompt_line, lines.end() - 3) << result.standard_output;
    lines.erase(prompt_line);
    const auto by_client = message_lines_by_client({lines.begin(), lines.begin() + 3 * count});
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<std::string> expected;
        uint64_t bytes = 0;
        for (uint64_t n = 1; n <= count; ++n) {
            expected.push_back(message_line(i, n, payload(i, n)));
            bytes += 4 + payload(i, n).size();
        }
        const std::string client = "[client=" + std::to_string(i) + "]";
        ASSERT_EQ(by_client.count(client), 1u) << result.standard_output;
        EXPECT_EQ(by_client.at(client), expected);
        EXPECT_EQ(lines[3 * count + i], stats_line(i, count, bytes));
    }
}

}  // namespace
