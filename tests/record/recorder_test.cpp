// The recorder's hand-off from the dispatchers to its writer thread, with
// real producer threads (one per endpoint, as the library's dispatchers)
// and buffers small enough that every few messages a buffer changes hands
// and a producer waits for the writer: every message in the file, in order,
// none twice; the idle flush; the limits shared by the endpoints; a
// recorder killed in the middle of a fast recording.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "capture/capture_reader.h"
#include "capture/pcapng_format.h"
#include "record/receive_clock.h"
#include "record/recorder.h"

namespace {

using ovra::capture::EndpointInfo;
using ovra::capture::Recording;
using ovra::record::EndReason;
using ovra::record::Recorder;

std::string work_path(const std::string& name) {
    return std::string(OVRA_TEST_WORK_DIR) + "/" + name;
}

std::vector<EndpointInfo> endpoints(std::size_t count) {
    std::vector<EndpointInfo> list;
    for (std::size_t i = 0; i < count; ++i) {
        EndpointInfo info;
        info.client_id = static_cast<uint32_t>(i);
        info.server_address = 0x7F000001;
        info.port = static_cast<uint16_t>(9001 + i);
        info.description = "127.0.0.1:" + std::to_string(info.port);
        list.push_back(info);
    }
    return list;
}

// Message n of endpoint e: its number and endpoint first, then a length
// from 9 to 1000 that varies with n.
std::string message(uint32_t e, uint64_t n) {
    std::string text(9 + (n * 7919) % 992, static_cast<char>('a' + e));
    std::memcpy(&text[0], &n, 8);
    text[8] = static_cast<char>(e);
    return text;
}

void produce(Recorder& recorder, uint32_t e, uint64_t count) {
    for (uint64_t n = 0; n < count; ++n) {
        const std::string text = message(e, n);
        recorder.record(e, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    }
}

// Each endpoint's messages are message(e, 0), message(e, 1), ... in order.
void expect_in_order(const Recording& recording, uint32_t e, uint64_t count) {
    const auto& messages = recording.endpoints.at(e).messages;
    ASSERT_EQ(messages.size(), count) << "endpoint " << e;
    for (uint64_t n = 0; n < count; ++n) {
        ASSERT_EQ(messages[n].payload, message(e, n)) << "endpoint " << e << ", message " << n;
        ASSERT_NE(messages[n].unix_ns, 0u) << "endpoint " << e << ", message " << n;
    }
}

TEST(Recorder, EveryMessageOfEveryEndpointInOrderThroughSmallBuffers) {
    const std::string path = work_path("recorder_order.pcapng");
    constexpr uint64_t kMessages = 60000;
    {
        // Two buffers of 8 KiB per endpoint: a hand-over every few messages,
        // and a producer that often finds both with the writer.
        Recorder recorder(path, 0, 0, endpoints(3), 8192, 2);
        std::vector<std::thread> producers;
        for (uint32_t e = 0; e < 3; ++e) producers.emplace_back(produce, std::ref(recorder), e, kMessages);
        for (std::thread& producer : producers) producer.join();
        ASSERT_TRUE(recorder.finish()) << recorder.error();
        for (uint32_t e = 0; e < 3; ++e) EXPECT_EQ(recorder.messages(e), kMessages);
    }
    const Recording recording = ovra::capture::read_capture(path);
    ASSERT_TRUE(recording.complete());
    for (uint32_t e = 0; e < 3; ++e) expect_in_order(recording, e, kMessages);
    std::remove(path.c_str());
}

// Each message's receive time against system_clock's readings around the
// batch it came in: within a generous bound of them, and never before the
// endpoint's previous message, over enough time for the receive clock to
// re-anchor itself many times.
TEST(Recorder, ReceiveTimesFollowTheWallClockAndNeverGoBack) {
    const std::string path = work_path("recorder_times.pcapng");
    constexpr uint64_t kBatches = 40;
    constexpr uint64_t kBatch = 500;
    constexpr uint64_t kBoundNs = 50'000'000;
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> brackets(3);
    {
        Recorder recorder(path, 0, 0, endpoints(3));
        std::vector<std::thread> producers;
        for (uint32_t e = 0; e < 3; ++e) {
            producers.emplace_back([&recorder, &brackets, e] {
                for (uint64_t b = 0; b < kBatches; ++b) {
                    const uint64_t before = ovra::record::system_unix_ns();
                    for (uint64_t n = b * kBatch; n < (b + 1) * kBatch; ++n) {
                        const std::string text = message(e, n);
                        recorder.record(e, reinterpret_cast<const uint8_t*>(text.data()),
                                        static_cast<uint32_t>(text.size()));
                    }
                    brackets[e].emplace_back(before, ovra::record::system_unix_ns());
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
        for (std::thread& producer : producers) producer.join();
        ASSERT_TRUE(recorder.finish()) << recorder.error();
    }
    const Recording recording = ovra::capture::read_capture(path);
    for (uint32_t e = 0; e < 3; ++e) {
        expect_in_order(recording, e, kBatches * kBatch);
        const auto& messages = recording.endpoints.at(e).messages;
        for (uint64_t n = 0; n < messages.size(); ++n) {
            const auto& [before, after] = brackets[e][n / kBatch];
            const uint64_t at = messages[n].unix_ns;
            ASSERT_GE(at + kBoundNs, before) << "endpoint " << e << ", message " << n;
            ASSERT_LE(at, after + kBoundNs) << "endpoint " << e << ", message " << n;
            if (n > 0) {
                ASSERT_GE(at, messages[n - 1].unix_ns) << "endpoint " << e << ", message " << n;
            }
        }
    }
    std::remove(path.c_str());
}

// A few messages and then none: the writer writes them within its flush
// interval, without a full buffer or the end, as a readable prefix.
TEST(Recorder, WritesAPartBufferWhenNothingMoreArrives) {
    const std::string path = work_path("recorder_idle.pcapng");
    Recorder recorder(path, 0, 0, endpoints(2));
    produce(recorder, 1, 5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t found = 0;
    while (found < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        try {
            const Recording prefix = ovra::capture::read_capture(path);
            EXPECT_FALSE(prefix.complete());
            found = prefix.endpoints.at(1).messages.size();
        } catch (const ovra::capture::CaptureError&) {
            // read while a write was under way: a cut block; read again
        }
    }
    EXPECT_EQ(found, 5u);
    produce(recorder, 0, 3);  // more after an idle flush go after it
    ASSERT_TRUE(recorder.finish()) << recorder.error();
    const Recording recording = ovra::capture::read_capture(path);
    ASSERT_TRUE(recording.complete());
    expect_in_order(recording, 0, 3);
    expect_in_order(recording, 1, 5);
    std::remove(path.c_str());
}

// The message limit counts every endpoint's messages together.
TEST(Recorder, TheMessageLimitIsSharedByTheEndpoints) {
    const std::string path = work_path("recorder_count.pcapng");
    Recorder recorder(path, 0, 1000, endpoints(3), 8192, 2);
    std::vector<std::thread> producers;
    for (uint32_t e = 0; e < 3; ++e) producers.emplace_back(produce, std::ref(recorder), e, 5000);
    for (std::thread& producer : producers) producer.join();
    EXPECT_EQ(recorder.end_reason(), EndReason::count);
    ASSERT_TRUE(recorder.finish()) << recorder.error();
    EXPECT_EQ(recorder.messages(0) + recorder.messages(1) + recorder.messages(2), 1000u);
    const Recording recording = ovra::capture::read_capture(path);
    ASSERT_TRUE(recording.complete());
    for (uint32_t e = 0; e < 3; ++e) expect_in_order(recording, e, recorder.messages(e));
    std::remove(path.c_str());
}

// The size limit holds for the file with its closing blocks, whoever fills it.
TEST(Recorder, TheSizeLimitHoldsAcrossEndpoints) {
    const std::string path = work_path("recorder_size.pcapng");
    constexpr uint64_t kLimit = 300000;
    Recorder recorder(path, kLimit, 0, endpoints(3), 8192, 2);
    std::vector<std::thread> producers;
    for (uint32_t e = 0; e < 3; ++e) producers.emplace_back(produce, std::ref(recorder), e, 5000);
    uint64_t largest_size = 0;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            std::FILE* file = std::fopen(path.c_str(), "rb");
            if (file == nullptr) continue;
            std::fseek(file, 0, SEEK_END);
            const auto size = static_cast<uint64_t>(std::ftell(file));
            std::fclose(file);
            if (size > largest_size) largest_size = size;
        }
    });
    for (std::thread& producer : producers) producer.join();
    done.store(true);
    watcher.join();
    EXPECT_EQ(recorder.end_reason(), EndReason::size);
    ASSERT_TRUE(recorder.finish()) << recorder.error();
    EXPECT_LE(largest_size, kLimit);  // while it was written too
    EXPECT_LE(recorder.file_bytes(), kLimit);
    EXPECT_GT(recorder.file_bytes(), kLimit - 2000);  // stopped for want of room, not before
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 0, SEEK_END);
    EXPECT_EQ(static_cast<uint64_t>(std::ftell(file)), recorder.file_bytes());
    std::fclose(file);
    const Recording recording = ovra::capture::read_capture(path);
    ASSERT_TRUE(recording.complete());
    for (uint32_t e = 0; e < 3; ++e) expect_in_order(recording, e, recorder.messages(e));
    std::remove(path.c_str());
}

#if !defined(_WIN32)
// Killed while it records as fast as it can (its writer in the middle of a
// run most of the time): the file holds whole blocks only, each endpoint's
// messages a prefix in order, and nothing after the last block (no room set
// ahead is left). The test process adopts the recorder's guardian
// (PR_SET_CHILD_SUBREAPER) and waits for it, so it also fails if the guardian
// outlives the recorder.
TEST(Recorder, AKilledFastRecordingLeavesWholeBlocksOnly) {
    const std::string path = work_path("recorder_killed.pcapng");
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        try {
            Recorder recorder(path, 0, 0, endpoints(2), 64 * 1024, 4);
            for (uint64_t n = 0;; ++n) {
                for (uint32_t e = 0; e < 2; ++e) {
                    const std::string text = message(e, n);
                    recorder.record(e, reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<uint32_t>(text.size()));
                }
                if (n == 50000 && write(ready[1], "r", 1) != 1) _exit(3);
            }
        } catch (...) {
            _exit(2);
        }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);  // some 50 MB written
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The guardian: the one other child now, gone once it has cut the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t reaped = 0;
    while ((reaped = waitpid(-1, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(reaped, 0) << "the guardian did not end";
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // no other child
    prctl(PR_SET_CHILD_SUBREAPER, 0);

    const Recording recording = ovra::capture::read_capture(path);  // throws on a cut block
    EXPECT_FALSE(recording.complete());
    uint64_t total = 0;
    for (uint32_t e = 0; e < 2; ++e) {
        const uint64_t count = recording.endpoints.at(e).messages.size();
        expect_in_order(recording, e, count);
        total += count;
    }
    EXPECT_GT(total, 100000u);
    // The last block ends the file: no filler after it.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    std::size_t offset = 0;
    uint32_t last_type = 0;
    while (offset + 8 <= bytes.size()) {
        uint32_t length = 0;
        std::memcpy(&last_type, &bytes[offset], 4);
        std::memcpy(&length, &bytes[offset + 4], 4);
        offset += length;
    }
    EXPECT_EQ(offset, bytes.size());
    EXPECT_NE(last_type, ovra::capture::kFillerBlock);
    std::remove(path.c_str());
}
#endif

}  // namespace
