// ovra_record and ovra_sample_server --replay as programs: a recording of a
// server of ours holds exactly what it sent, per endpoint and in order, and a
// host that records the replay of it receives the same bytes again; the
// replay refuses a bad file before it serves anything.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_reader.h"
#include "child_process.h"
#include "sample_server/frame_server.h"
#include "sample_server/server_socket.h"
#include "testing/test_time.h"

namespace {

using ovra::demo_test::ChildOptions;
using ovra::demo_test::ChildResult;
using ovra::demo_test::native_program_path;
using ovra::demo_test::run_child;
using ovra::support::scaled;
using ovra::support::time_scale;

// Runs the recorder and the sample server as child processes and compares capture files message by
// message. A FrameServer inside the test sends generated payloads, ovra_record writes them to a
// first capture, ReplayServer serves that capture from a child, and a second ovra_record run
// writes what it receives. The first capture is checked against the payload generator and the
// second against the first. Ports are picked at run time: the in-process server reports its own,
// while the replay child passes them on through a ready file. A last test damages a good capture
// and expects the replay to refuse it.
std::string work_path(const std::string& name) {
    return std::string(OVRA_TEST_WORK_DIR) + "/" + name;
}

// Sizes from 0 to 1000 (both ends included) and every byte value.
std::string varied_payload(std::size_t endpoint, uint64_t sequence) {
    // Sequences start at 1, so even a run of five messages has both extremes: 1000 bytes for
    // sequence 1 and none for sequence 2. Otherwise, endpoint 1 with sequence 3 gives (111 + 11) %
    // 1001 = 122 bytes.
    const std::size_t size = sequence % 50 == 1   ? 1000
                             : sequence % 50 == 2 ? 0
                                                  : (sequence * 37 + endpoint * 11) % 1001;
    std::string payload(size, '\0');
    // Consecutive bytes differ by one modulo 256, so a payload of 256 bytes or more holds every
    // value. The start depends on endpoint and sequence: endpoint 1, sequence 3 begins with 21 + 0
    // + 3 = 24, so swapped messages or endpoints show up.
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = static_cast<char>((sequence * 7 + i + endpoint * 3) & 0xFF);
    return payload;
}

ChildResult run_program(const std::string& program, const std::vector<std::string>& arguments) {
    ChildOptions options;
    // At scale 1 this is 120 s, twice the --duration that record() passes, so a recorder that gets
    // too little ends by itself before the child is timed out.
    options.timeout_ms = static_cast<int>(std::lround(120000 * time_scale()));
    return run_child(native_program_path(program), arguments, options);
}

// ovra_record with --count total against the ports of 127.0.0.1, bounded in
// time so that a server that sends too little fails the test rather than
// hanging it.
ChildResult record(const std::string& capture, uint64_t total, const std::vector<uint16_t>& ports) {
    // Rounded up, so a small time scale can't turn the limit into 0 seconds.
    const std::string seconds = std::to_string(static_cast<int>(std::ceil(60 * time_scale())));
    std::vector<std::string> arguments = {"--output",   native_program_path(capture),
                                          "--count",    std::to_string(total),
                                          "--duration", seconds,
                                          "test-token", "127.0.0.1"};
    for (const uint16_t port : ports) arguments.push_back(std::to_string(port));
    return run_program(OVRA_RECORD_PROGRAM, arguments);
}

// A missing or empty file gives an empty list, which ReplayServer::ports() takes as not ready yet.
std::vector<uint16_t> read_ports(const std::string& path) {
    std::ifstream in(path);
    std::vector<uint16_t> ports;
    unsigned port = 0;
    while (in >> port) ports.push_back(static_cast<uint16_t>(port));
    return ports;
}

// ovra_sample_server --replay as a child for a bounded time, on free ports.
class ReplayServer {
public:
    ReplayServer(const std::string& capture, const std::string& speed, std::size_t ports, int seconds)
        : ready_file_(work_path("replay_ports_" + std::to_string(ports) + "_" + speed)) {
        // A file left by an earlier run would satisfy ports() at once with stale port numbers, so
        // it has to go before the child starts.
        std::remove(ready_file_.c_str());
        std::vector<std::string> arguments = {"--replay",
                                              native_program_path(capture),
                                              "--speed",
                                              speed,
                                              "--duration",
                                              std::to_string(seconds),
                                              "--quiet",
                                              "--ready-file",
                                              native_program_path(ready_file_)};
        for (std::size_t i = 0; i < ports; ++i) arguments.push_back("0");
        // run_program blocks until the child ends, hence the thread. It copies arguments, which
        // die with the constructor, and writes result_ through this. It is started in the body
        // because result_ is declared after thread_ and would not be constructed yet in the
        // initializer list.
        thread_ =
            std::thread([this, arguments] { result_ = run_program(OVRA_SAMPLE_SERVER_PROGRAM, arguments); });
    }
    // Joins when a failed ASSERT leaves the test early; destroying a joinable std::thread would
    // terminate the whole test program.
    ~ReplayServer() { finish(); }

    // Polls the ready file for up to 20 s, scaled. On a timeout the list is empty, so the caller
    // has to check its size.
    std::vector<uint16_t> ports() const {
        std::vector<uint16_t> ports;
        ovra::support::wait_until(
            [&] {
                ports = read_ports(ready_file_);
                return !ports.empty();
            },
            scaled(std::chrono::milliseconds(20000)));
        return ports;
    }
    // The join makes result_ readable without a lock, so it must not be read before this returns.
    // It waits for the child to exit, which can take its full --duration. A second call skips the
    // join and returns the same result.
    const ChildResult& finish() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    std::string ready_file_;
    std::thread thread_;
    ChildResult result_;
};

struct Case {
    const char* name;
    std::size_t ports;
    uint64_t per_endpoint;
    uint32_t rate;      // of the original server; 0 as fast as the recorder reads
    const char* speed;  // of the replay
};

class RecordReplay : public ::testing::TestWithParam<Case> {};

TEST_P(RecordReplay, TheReplayOfARecordingIsRecordedByteForByte) {
    const Case c = GetParam();
    // The recorder's --count covers all endpoints together: the long case has 3 * 3000 = 9000.
    const uint64_t total = c.per_endpoint * c.ports;
    const std::string original = work_path(std::string(c.name) + "_original.pcapng");
    const std::string replayed = work_path(std::string(c.name) + "_replayed.pcapng");

    {
        // Declared before the server so that it is destroyed after it.
        ovra::sample::SocketRuntime runtime;
        ovra::sample::ServerSettings settings;
        settings.ports.assign(c.ports, 0);
        settings.messages_per_second = c.rate;
        settings.message_count = c.per_endpoint;
        settings.token_bytes = 10;  // "test-token"
        // The payload depends on endpoint index and sequence alone, so the checks below can
        // compute it again without keeping what was sent.
        ovra::sample::FrameServer server(
            settings, nullptr,
            [](std::size_t index, uint16_t, uint64_t sequence) { return varied_payload(index, sequence); });
        // The settings ask for port 0, so the real numbers for the recorder come from
        // bound_ports() once the server listens.
        server.listen();
        server.start();
        const ChildResult run = record(original, total, server.bound_ports());
        ASSERT_TRUE(run.started) << run.error;
        ASSERT_EQ(run.exit_code, 0) << run.standard_error;
        EXPECT_NE(run.standard_output.find("recorded " + std::to_string(total) + " messages"),
                  std::string::npos)
            << run.standard_output;
        EXPECT_NE(run.standard_output.find("client=0 messages=" + std::to_string(c.per_endpoint) + " "),
                  std::string::npos)
            << run.standard_output;
        server.stop();
    }
    const ovra::capture::Recording first = ovra::capture::read_capture(original);
    ASSERT_TRUE(first.complete());
    ASSERT_EQ(first.endpoints.size(), c.ports);
    for (std::size_t e = 0; e < c.ports; ++e) {
        const auto& messages = first.endpoints[e].messages;
        EXPECT_EQ(first.endpoints[e].client_id, e);
        ASSERT_EQ(messages.size(), c.per_endpoint) << "endpoint " << e;
        for (uint64_t n = 0; n < messages.size(); ++n) {
            // Index n holds sequence n + 1, as the server counts from 1.
            ASSERT_EQ(messages[n].payload, varied_payload(e, n + 1))
                << "endpoint " << e << " message " << n + 1;
            if (n > 0) {
                // Equal times are allowed; going back is not.
                ASSERT_GE(messages[n].unix_ns, messages[n - 1].unix_ns);
            }
        }
    }

    // Must last long enough for the child to start and the second recording to reach its count;
    // finish() then waits out what is left.
    ReplayServer replay(original, c.speed, c.ports, static_cast<int>(std::ceil(10 * time_scale())));
    const std::vector<uint16_t> ports = replay.ports();
    ASSERT_EQ(ports.size(), c.ports);
    const ChildResult run = record(replayed, total, ports);
    ASSERT_TRUE(run.started) << run.error;
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    // The exit code and error output exist only after the child has ended.
    const ChildResult& served = replay.finish();
    EXPECT_EQ(served.exit_code, 0) << served.standard_error;
    EXPECT_EQ(served.standard_error, "");

    const ovra::capture::Recording second = ovra::capture::read_capture(replayed);
    ASSERT_EQ(second.endpoints.size(), c.ports);
    for (std::size_t e = 0; e < c.ports; ++e) {
        const auto& want = first.endpoints[e].messages;
        const auto& got = second.endpoints[e].messages;
        ASSERT_EQ(got.size(), want.size()) << "endpoint " << e;
        for (std::size_t n = 0; n < want.size(); ++n)
            ASSERT_EQ(got[n].payload, want[n].payload) << "endpoint " << e << " message " << n + 1;
    }
    // At the recorded pace the replayed messages arrive spread over at least
    // about the time the recorded ones took (a lower bound only: a loaded
    // machine is slower); all at once they would not.
    if (std::string(c.speed) == "1") {
        auto span = [](const std::vector<ovra::capture::RecordedMessage>& messages) {
            return static_cast<double>(messages.back().unix_ns - messages.front().unix_ns) / 1e9;
        };
        // Five messages at 20 a second have four gaps of 50 ms, about 0.2 s, so the replay has to
        // span at least about 0.18 s.
        const double recorded = span(first.endpoints[0].messages);
        // Without this, a recording with no spread would let the next check pass at any replay
        // speed.
        EXPECT_GT(recorded, 0.1);
        EXPECT_GE(span(second.endpoints[0].messages), 0.9 * recorded);
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordReplay,
                         ::testing::Values(Case{"short", 1, 5, 20, "1"}, Case{"long", 3, 3000, 0, "0"}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

TEST(Replay, ABadRecordingIsRefusedBeforeAnythingIsServed) {
    // A good file to damage: one endpoint, two messages.
    const std::string good = work_path("bad_source.pcapng");
    {
        ovra::sample::SocketRuntime runtime;
        ovra::sample::ServerSettings settings;
        settings.ports = {0};
        settings.messages_per_second = 0;
        settings.message_count = 2;
        ovra::sample::FrameServer server(settings, nullptr);
        server.listen();
        server.start();
        ASSERT_EQ(record(good, 2, server.bound_ports()).exit_code, 0);
    }
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Bad {
        const char* name;
        std::string content;
        std::string error;  // after the file's name
    };
    // The cut removes the last 30 bytes, and its expected text leaves the offset open; the text
    // file must fail at byte 0.
    const Bad cases[] = {
        {"truncated", bytes.substr(0, bytes.size() - 30), ": byte "},
        {"text", "not a capture\n", ": byte 0: not a pcapng file"},
    };
    for (const Bad& bad : cases) {
        const std::string path = work_path(std::string("bad_") + bad.name + ".pcapng");
        // The temporary stream closes at the end of this statement, so the content is on file
        // before the child opens it.
        std::ofstream(path, std::ios::binary) << bad.content;
        const ChildResult run =
            run_program(OVRA_SAMPLE_SERVER_PROGRAM, {"--replay", native_program_path(path), "0"});
        // Tells a program that could not be started from one that ran and refused the file.
        ASSERT_TRUE(run.started) << run.error;
        EXPECT_EQ(run.exit_code, 1) << bad.name;
        EXPECT_NE(run.standard_error.find(native_program_path(path) + bad.error), std::string::npos)
            << bad.name << ": " << run.standard_error;
        EXPECT_EQ(run.standard_output.find("listening"), std::string::npos) << bad.name;
    }
}

}  // namespace
