// ovra_sample_server: its options, its payloads, a port that is taken, and
// the program's --help and --version.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_process.h"
#include "ovra_tcp_client_version.h"
#include "sample_server/frame_server.h"
#include "sample_server/payload.h"
#include "sample_server/server_options.h"
#include "sample_server/server_socket.h"

namespace {

using ovra::sample::OptionsResult;

// Puts a program name in front, because parse_server_options takes an argc and argv pair:
// parse({"1", "--help"}) passes three entries. The list is taken by value, so the insertion leaves
// a const test case unchanged.
OptionsResult parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "ovra_sample_server");
    return ovra::sample::parse_server_options(static_cast<int>(arguments.size()), arguments.data());
}

TEST(SampleServerOptions, ValuesAreRead) {
    // Values come both as --name=value and as the next argument, and 7001 stands alone as a port.
    // --quiet takes no value, so it can be last.
    const OptionsResult result = parse({"--address", "127.0.0.2", "--port=0", "7001", "--size", "0",
                                        "--rate=0", "--count", "5", "--duration", "3", "--token-bytes", "9",
                                        "--token-wait-ms", "10", "--ready-file", "ports.txt", "--quiet"});
    ASSERT_EQ(result.action, OptionsResult::run) << result.error;
    const ovra::sample::ServerSettings& s = result.settings;
    EXPECT_EQ(s.address, "127.0.0.2");
    EXPECT_EQ(s.ports, (std::vector<uint16_t>{0, 7001}));
    EXPECT_EQ(s.message_bytes, 0u);
    EXPECT_EQ(s.messages_per_second, 0u);
    EXPECT_EQ(s.message_count, 5u);
    EXPECT_EQ(s.duration_seconds, 3u);
    EXPECT_EQ(s.token_bytes, 9);
    EXPECT_EQ(s.token_wait_ms, 10u);
    EXPECT_EQ(s.ready_file, "ports.txt");
    EXPECT_TRUE(s.quiet);
}

TEST(SampleServerOptions, BadOptionsAreNamed) {
    struct Case {
        std::vector<const char*> arguments;
        const char* error;
    };
    const Case cases[] = {
        {{}, "give one to three ports (0 takes any free port)"},
        {{"1", "2", "3", "4"}, "at most three ports"},
        {{"--bogus", "1"}, "unknown option '--bogus'"},
        {{"70000"}, "a port is a number from 0 to 65535, not '70000'"},
        {{"--size", "1001", "1"}, "--size expects a whole number from 0 to 1000, not '1001'"},
        {{"--rate", "-1", "1"}, "--rate expects a whole number from 0 to 1000000, not '-1'"},
        {{"1", "--count"}, "--count needs a value"},
        {{"--address", "localhost", "1"},
         "--address expects dotted IPv4 text such as 127.0.0.1, not 'localhost'"},
        {{"--speed", "2", "1"}, "--speed applies to --replay only"},
        {{"--replay", "f.pcapng", "--rate", "5"}, "--rate does not apply to --replay"},
        {{"--replay", "f.pcapng", "--count=5"}, "--count does not apply to --replay"},
        {{"--replay", "f.pcapng", "--speed", "-1"},
         "--speed expects a number from 0 to 1000000, such as 2 or 0.5, not '-1'"},
        {{"--replay", "f.pcapng", "--speed", "1."},
         "--speed expects a number from 0 to 1000000, such as 2 or 0.5, not '1.'"},
        {{"--replay", "f.pcapng", "--speed", "1000001"},
         "--speed expects a number from 0 to 1000000, such as 2 or 0.5, not '1000001'"},
        {{"--replay="}, "--replay needs a file"},
    };
    for (const Case& c : cases) {
        const OptionsResult result = parse(c.arguments);
        EXPECT_EQ(result.action, OptionsResult::rejected);
        EXPECT_EQ(result.error, c.error);
    }
}

TEST(SampleServerOptions, ReplayTakesASpeedAndPortsOrNone) {
    struct Case {
        std::vector<const char*> arguments;
        double speed;
        std::size_t ports;
    };
    const Case cases[] = {
        {{"--replay", "f.pcapng"}, 1.0, 0},
        {{"--replay=f.pcapng", "--speed", "0"}, 0.0, 0},
        {{"--replay", "f.pcapng", "--speed=2.5", "0", "0"}, 2.5, 2},
        {{"--speed", ".25", "--replay", "f.pcapng"}, 0.25, 0},
    };
    for (const Case& c : cases) {
        const OptionsResult result = parse(c.arguments);
        ASSERT_EQ(result.action, OptionsResult::run) << result.error;
        EXPECT_EQ(result.settings.replay_file, "f.pcapng");
        EXPECT_DOUBLE_EQ(result.settings.replay_speed, c.speed);
        EXPECT_EQ(result.settings.ports.size(), c.ports);
    }
}

TEST(SampleServerOptions, HelpDescribesEveryOption) {
    EXPECT_EQ(parse({"1", "--help"}).action, OptionsResult::help);
    EXPECT_EQ(parse({"--version", "1"}).action, OptionsResult::version);
    const std::string help = ovra::sample::usage_text("ovra_sample_server");
    for (const char* option :
         {"--address", "--port", "--size", "--rate", "--count", "--duration", "--token-bytes",
          "--token-wait-ms", "--ready-file", "--quiet", "--replay", "--speed", "--help", "--version"}) {
        EXPECT_NE(help.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
}

TEST(SampleServerPayload, IsNumberedAndExactlyTheChosenSize) {
    EXPECT_EQ(ovra::sample::numbered_payload(7, 4000, 0), "");
    EXPECT_EQ(ovra::sample::numbered_payload(7, 4000, 9), "message 7");
    // The text is 21 characters up to and including the space after 4000, so letters fill the
    // other 5 of the 26. With size 9 above, the same pattern is cut off right after the 7.
    EXPECT_EQ(ovra::sample::numbered_payload(12, 4000, 26), "message 12 port 4000 abcde");
    EXPECT_EQ(ovra::sample::numbered_payload(1, 1, 1000).size(), 1000u);
}

TEST(SampleServer, APortInUseIsAClearError) {
    // Declared first, so it is destroyed after the sockets and the server below.
    ovra::sample::SocketRuntime runtime;
    const ovra::sample::Socket taken = ovra::sample::listen_on("127.0.0.1", 0, 4);
    const uint16_t port = ovra::sample::local_port(taken);

    ovra::sample::ServerSettings settings;
    settings.ports = {0, port};
    ovra::sample::FrameServer server(settings, nullptr);
    try {
        server.listen();
        // FAIL() leaves the test, so the check after the try block runs only when listen() threw a
        // ServerError.
        FAIL() << "listening on a taken port succeeded";
    } catch (const ovra::sample::ServerError& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "cannot listen on 127.0.0.1:" + std::to_string(port) + ": address already in use");
    }
    // One failed port voids the whole call: no port is reported, not even for the port 0 entry,
    // which could be bound.
    EXPECT_TRUE(server.bound_ports().empty());
}

// The program itself: --help and --version write to standard output only and
// exit with 0; a bad option still exits with 2.
TEST(SampleServerProgram, AnswersHelpAndVersion) {
    const std::string program = ovra::demo_test::native_program_path(OVRA_SAMPLE_SERVER_PROGRAM);
    const std::string version = std::to_string(OVRA_TCP_CLIENT_VERSION_MAJOR) + "." +
                                std::to_string(OVRA_TCP_CLIENT_VERSION_MINOR) + "." +
                                std::to_string(OVRA_TCP_CLIENT_VERSION_PATCH);
    // output_begins is compared as a prefix, since the help goes on after its first line, while
    // error must match in full.
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string output_begins;
        std::string error;
    };
    // With -h in front, the unknown option after it no longer matters: help is printed and the
    // exit code is 0.
    const std::vector<Case> cases = {
        {{"--version"}, 0, "ovra_sample_server (ovra_tcp_client) " + version + "\n", ""},
        {{"--help"}, 0, "Usage: ovra_sample_server [options] PORT [PORT [PORT]]\n", ""},
        {{"-h", "--bogus"}, 0, "Usage: ovra_sample_server ", ""},
        {{"--bogus"},
         2,
         "",
         "ovra_sample_server: unknown option '--bogus'\nTry 'ovra_sample_server --help'.\n"},
    };
    ovra::demo_test::ChildOptions options;
    options.timeout_ms = 60000;
    // The program writes text: on Windows its lines end in CR LF.
    const auto run = [&](const std::vector<std::string>& arguments) {
        ovra::demo_test::ChildResult result = ovra::demo_test::run_child(program, arguments, options);
        for (std::string* text : {&result.standard_output, &result.standard_error}) {
            text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
        }
        return result;
    };
    for (const Case& c : cases) {
        const ovra::demo_test::ChildResult result = run(c.arguments);
        ASSERT_TRUE(result.started) << result.error;
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments[0];
        EXPECT_EQ(result.standard_output.substr(0, c.output_begins.size()), c.output_begins)
            << c.arguments[0];
        // An empty prefix matches any output, so a case that expects none needs this check of the
        // whole text.
        if (c.output_begins.empty()) {
            EXPECT_EQ(result.standard_output, "");
        }
        EXPECT_EQ(result.standard_error, c.error) << c.arguments[0];
    }
    // The version is the whole output: one line.
    EXPECT_EQ(run({"--version"}).standard_output, "ovra_sample_server (ovra_tcp_client) " + version + "\n");
}

}  // namespace
