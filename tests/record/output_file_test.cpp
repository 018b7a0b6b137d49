// The recorder's file on Linux: a regular file goes through the mapping and
// is a capture that readers open after every run (its room set ahead a
// filler block), cut to its exact length at the end; the limit holds while it
// is written and when its last runs go with write(); a FIFO gets write().
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_reader.h"
#include "capture/capture_writer.h"
#include "capture/pcapng_format.h"
#include "record/output_file.h"

namespace {

using ovra::capture::CaptureWriter;
using ovra::capture::Recording;
using ovra::record::OutputFile;

std::string work_path(const std::string& name) {
    return std::string(OVRA_TEST_WORK_DIR) + "/" + name;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint64_t file_size(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// Message n: its number in text, then n % 990 bytes of 'x'.
std::string message(uint64_t n) {
    return std::to_string(n) + " " + std::string(n % 990, 'x');
}

// Assembles the blocks of the headers or of messages [first, last) of one
// endpoint (no file of its own).
class Blocks {
public:
    Blocks() : writer_(nullptr, 0, "output_file_test") {
        ovra::capture::EndpointInfo info;
        info.server_address = 0x7F000001;
        info.port = 9001;
        info.description = "127.0.0.1:9001";
        writer_.add_endpoint(info);
    }
    std::vector<uint8_t> headers() { return take(); }
    std::vector<uint8_t> messages(uint64_t first, uint64_t last) {
        for (uint64_t n = first; n < last; ++n) {
            const std::string text = message(n);
            writer_.write_message(0, n + 1, reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<uint32_t>(text.size()));
        }
        return take();
    }
    std::vector<uint8_t> closing() {
        writer_.close(1);
        return take();
    }

private:
    std::vector<uint8_t> take() {
        std::vector<uint8_t> out;
        writer_.take_blocks(out);
        return out;
    }
    CaptureWriter writer_;
};

void write_all(OutputFile& file, const std::vector<uint8_t>& bytes) {
    file.write(bytes.data(), bytes.size());
}

void expect_messages(const Recording& recording, uint64_t count) {
    ASSERT_EQ(recording.endpoints.size(), 1u);
    const auto& messages = recording.endpoints[0].messages;
    ASSERT_EQ(messages.size(), count);
    for (uint64_t n = 0; n < count; ++n) ASSERT_EQ(messages[n].payload, message(n)) << n;
}

// After every run the file opens as a capture of the runs so far (readers
// skip the filler over the room ahead); once closed it is exactly the blocks.
TEST(OutputFile, ARegularFileIsACaptureAfterEveryRunAndExactAtTheEnd) {
    const std::string path = work_path("output_mapped.pcapng");
    Blocks blocks;
    uint64_t bytes = 0;
    {
        OutputFile file(path, 0);
        EXPECT_TRUE(file.mapped());
        std::vector<uint8_t> run = blocks.headers();
        write_all(file, run);
        bytes += run.size();
        // Runs from one block to several MiB, so that the file grows many
        // times and runs cross the mapping's segments.
        uint64_t next = 0;
        for (uint64_t count : {1u, 2u, 700u, 1u, 20000u, 90000u, 3u, 150000u}) {
            run = blocks.messages(next, next + count);
            write_all(file, run);
            bytes += run.size();
            next += count;
            const Recording live = ovra::capture::read_capture(path);
            EXPECT_FALSE(live.complete());
            expect_messages(live, next);
            EXPECT_GT(file_size(path), bytes);  // the room ahead
        }
        run = blocks.closing();
        write_all(file, run);
        bytes += run.size();
        file.close();
        EXPECT_EQ(file_size(path), bytes);
        const Recording recording = ovra::capture::read_capture(path);
        EXPECT_TRUE(recording.complete());
        expect_messages(recording, next);
    }
    std::remove(path.c_str());
}

// The room set ahead never passes the limit; the runs that would leave no
// room for the filler under it go with write().
TEST(OutputFile, TheLimitHoldsWhileTheFileIsWritten) {
    const std::string path = work_path("output_limit.pcapng");
    Blocks blocks;
    const std::vector<uint8_t> headers = blocks.headers();
    const std::vector<uint8_t> run = blocks.messages(0, 2000);
    const std::vector<uint8_t> closing = blocks.closing();
    // Exactly the file, and the file with a few bytes to spare (not a
    // multiple of 4, under what a filler needs after the last block).
    for (uint64_t spare : {0u, 7u, 1u << 20}) {
        const uint64_t limit = headers.size() + run.size() + closing.size() + spare;
        {
            OutputFile file(path, limit);
            write_all(file, headers);
            EXPECT_LE(file_size(path), limit);
            write_all(file, run);
            EXPECT_LE(file_size(path), limit);
            write_all(file, closing);
            EXPECT_LE(file_size(path), limit);
            file.close();
        }
        EXPECT_EQ(file_size(path), limit - spare) << spare;
        const Recording recording = ovra::capture::read_capture(path);
        EXPECT_TRUE(recording.complete());
        expect_messages(recording, 2000);
    }
    std::remove(path.c_str());
}

// A FIFO cannot be mapped: it gets the same bytes with write().
TEST(OutputFile, AFifoGetsTheBlocksWithWrite) {
    const std::string path = work_path("output_fifo");
    std::remove(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::vector<uint8_t> received;
    std::thread reader([&] { received = file_bytes(path); });
    Blocks blocks;
    std::vector<uint8_t> sent;
    {
        OutputFile file(path, 0);
        EXPECT_FALSE(file.mapped());
        for (const std::vector<uint8_t>& run :
             {blocks.headers(), blocks.messages(0, 30000), blocks.closing()}) {
            write_all(file, run);
            sent.insert(sent.end(), run.begin(), run.end());
        }
        file.close();
    }
    reader.join();
    EXPECT_EQ(received, sent);
    const Recording recording = ovra::capture::parse_capture(received.data(), received.size(), path);
    EXPECT_TRUE(recording.complete());
    expect_messages(recording, 30000);
    std::remove(path.c_str());
}

}  // namespace
