// The recordings' writer and reader: a round trip, the size limit, and every
// kind of bad file refused with the file's name and the offset of the block
// at fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "capture/capture_writer.h"
#include "capture/message_block.h"
#include "capture/pcapng_format.h"

namespace {

using ovra::capture::CaptureError;
using ovra::capture::CaptureWriter;
using ovra::capture::EndpointInfo;
using ovra::capture::Recording;

std::string work_path(const std::string& name) {
    return std::string(OVRA_TEST_WORK_DIR) + "/" + name;
}

// A file that cannot be opened gives an empty vector, not an error, so the checks on the contents
// have to notice it.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

EndpointInfo endpoint(uint32_t id, uint16_t port) {
    EndpointInfo info;
    info.client_id = id;
    info.server_address = 0x7F000001;
    info.port = port;
    info.description = "127.0.0.1:" + std::to_string(port);
    return info;
}

// Lengths 0, 1, 1000, 3 and 4. The explicit 3 keeps the zero byte, where a plain literal would end
// at once.
const std::vector<std::string> kPayloads = {"", "a", std::string(1000, 'z'), std::string("\0\x01\xff", 3),
                                            "abcd"};

// Two endpoints, kPayloads alternating between them, as the recorder writes.
std::vector<uint8_t> two_endpoint_capture(const std::string& path, bool close = true) {
    CaptureWriter writer(path, 0, "capture_test");
    writer.add_endpoint(endpoint(7, 9001));
    writer.add_endpoint(endpoint(2, 9002));
    for (std::size_t i = 0; i < kPayloads.size(); ++i) {
        const std::string& p = kPayloads[i];
        // The first argument is the position in the order of add_endpoint, not the client_id:
        // client 7 is 0 and gets payloads 0, 2 and 4; client 2 is 1 and gets 1 and 3.
        EXPECT_TRUE(writer.write_message(static_cast<uint32_t>(i % 2), 1000 + i,
                                         reinterpret_cast<const uint8_t*>(p.data()),
                                         static_cast<uint32_t>(p.size())));
    }
    // Without close the closing blocks are missing; flush still has to bring the messages to the
    // file, which is read below while the writer is open.
    if (close)
        writer.close(5000);
    else
        writer.flush();
    return file_bytes(path);
}

// "accepted" matches no expected error, so a bad file that parses fails its check and shows why.
// An exception of another type passes through and fails the test.
std::string refusal(const std::vector<uint8_t>& bytes) {
    try {
        ovra::capture::parse_capture(bytes.data(), bytes.size(), "bad.pcapng");
    } catch (const CaptureError& failure) {
        return failure.what();
    }
    return "accepted";
}

// Writes in the machine's byte order, at any alignment and without a bounds check: at + 4 must not
// pass the end.
void put32(std::vector<uint8_t>& bytes, std::size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

uint32_t get32(const std::vector<uint8_t>& bytes, std::size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The offsets of the blocks of a capture, in order.
std::vector<std::size_t> block_offsets(const std::vector<uint8_t>& bytes) {
    std::vector<std::size_t> offsets;
    // Each step is the total length stored 4 bytes into the block. A length of 0 would never
    // advance, so this is for whole captures, before they are damaged.
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += get32(bytes, at + 4)) offsets.push_back(at);
    return offsets;
}

TEST(Capture, MessagesComeBackPerEndpointInOrder) {
    const std::string path = work_path("round_trip.pcapng");
    two_endpoint_capture(path);
    const Recording recording = ovra::capture::read_capture(path);
    ASSERT_EQ(recording.endpoints.size(), 2u);
    EXPECT_TRUE(recording.complete());
    EXPECT_EQ(recording.endpoints[0].client_id, 7u);
    EXPECT_EQ(recording.endpoints[0].port, 9001);
    EXPECT_EQ(recording.endpoints[1].client_id, 2u);
    EXPECT_EQ(recording.endpoints[1].port, 9002);
    // Undoes the alternation: payload 3 is message 3 / 2 = 1 of endpoint 3 % 2 = 1.
    for (std::size_t i = 0; i < kPayloads.size(); ++i) {
        const auto& messages = recording.endpoints[i % 2].messages;
        ASSERT_GT(messages.size(), i / 2);
        EXPECT_EQ(messages[i / 2].payload, kPayloads[i]) << i;
        EXPECT_EQ(messages[i / 2].unix_ns, 1000 + i) << i;
    }
    // The loop would not notice surplus messages; the total does.
    EXPECT_EQ(recording.endpoints[0].messages.size() + recording.endpoints[1].messages.size(),
              kPayloads.size());
}

TEST(Capture, SizeLimitHoldsWithTheClosingBlocks) {
    const std::string path = work_path("limited.pcapng");
    const uint64_t limit = 2000;
    uint64_t written = 0;
    {
        CaptureWriter writer(path, limit, "capture_test");
        writer.add_endpoint(endpoint(0, 9001));
        const std::string payload(100, 'x');
        // Runs until the writer refuses a message. The closing blocks come after that refusal and
        // must still fit.
        while (writer.write_message(0, written + 1, reinterpret_cast<const uint8_t*>(payload.data()), 100))
            ++written;
        writer.close(1);
    }
    EXPECT_GT(written, 5u);
    const std::vector<uint8_t> bytes = file_bytes(path);
    // With the next check, the closed file has to be between 1851 and 2000 bytes long.
    EXPECT_LE(bytes.size(), limit);
    EXPECT_GT(bytes.size() + 150, limit);  // no room was left for one more message
    const Recording recording = ovra::capture::read_capture(path);
    EXPECT_TRUE(recording.complete());
    EXPECT_EQ(recording.endpoints[0].messages.size(), written);
    // 40 bytes cannot hold even the headers. Either the constructor or add_endpoint may throw
    // here.
    EXPECT_THROW(CaptureWriter(path, 40, "capture_test").add_endpoint(endpoint(0, 1)), CaptureError);
}

TEST(Capture, AFileEndedAfterAWholeBlockIsAnIncompletePrefix) {
    const std::string path = work_path("prefix.pcapng");
    std::vector<uint8_t> bytes = two_endpoint_capture(path, false);
    const Recording recording = ovra::capture::parse_capture(bytes.data(), bytes.size(), path);
    EXPECT_FALSE(recording.complete());
    // Payloads 0, 2 and 4: messages flushed before the end are kept though the capture is
    // incomplete.
    EXPECT_EQ(recording.endpoints[0].messages.size(), 3u);
}

TEST(Capture, ACutAnywhereInsideABlockIsRefusedAtThatBlock) {
    const std::vector<uint8_t> whole = two_endpoint_capture(work_path("cut.pcapng"));
    const std::vector<std::size_t> blocks = block_offsets(whole);
    // One section block, an interface block for each of the two endpoints, one block per message,
    // and a closing block per endpoint: 10 in all. The fixed indices in the next test rest on this
    // order.
    ASSERT_EQ(blocks.size(), 1u + 2u + kPayloads.size() + 2u);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t end = b + 1 < blocks.size() ? blocks[b + 1] : whole.size();
        // Cuts inside the type, inside the length, right after both, and one byte short of the
        // end. A cut at blocks[b] itself is left out, since that leaves whole blocks, which are
        // accepted.
        for (const std::size_t cut : {blocks[b] + 1, blocks[b] + 7, blocks[b] + 8, end - 1}) {
            const std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            const std::string error = refusal(bytes);
            const std::size_t at = b == 0 ? 0 : blocks[b];
            // The colon after the number keeps offset 12 from matching an error at 120.
            EXPECT_NE(error.find("bad.pcapng: byte " + std::to_string(at) + ": "), std::string::npos)
                << "cut at " << cut << ": " << error;
        }
    }
}

TEST(Capture, ForeignAndDamagedFilesAreNamedWithTheOffset) {
    const std::vector<uint8_t> whole = two_endpoint_capture(work_path("damaged.pcapng"));
    const std::vector<std::size_t> blocks = block_offsets(whole);
    const std::size_t first_interface = blocks[1];
    const std::size_t first_packet = blocks[3];
    // Past the block's type and length (8), the packet block's fixed fields (20) and the IPv4 and
    // TCP headers (20 + 20) stands the length that opens the frame.
    const std::size_t first_frame_length = first_packet + 8 + 20 + 40;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    std::vector<Case> cases;
    // Every call starts from a fresh copy of the whole capture, so a case has one damaged field
    // and its error can come from nothing else.
    auto patched = [&](std::size_t at, uint32_t value) {
        std::vector<uint8_t> bytes = whole;
        put32(bytes, at, value);
        return bytes;
    };
    cases.push_back({"empty", {}, "byte 0: not a pcapng file"});
    cases.push_back({"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "byte 0: not a pcapng file"});
    cases.push_back({"pcap", patched(0, 0xA1B2C3D4), "byte 0: a pcap file, not pcapng"});
    cases.push_back({"big-endian section", patched(8, 0x4D3C2B1A), "byte 0: a big-endian section"});
    cases.push_back({"ethernet interface", patched(first_interface + 8, 1),
                     "byte " + std::to_string(first_interface) + ": interface 0 has link type 1"});
    cases.push_back({"frame over 1000", patched(first_frame_length, 1001),
                     "byte " + std::to_string(first_packet) + ": a frame length of 1001 bytes"});
    // The last 4 bytes of a block repeat its length; this changes the copy and leaves the one in
    // front.
    cases.push_back({"lengths differ", patched(first_packet + get32(whole, first_packet + 4) - 4, 12),
                     "byte " + std::to_string(first_packet) + ": a block whose two lengths differ"});
    cases.push_back({"unknown interface", patched(first_packet + 8, 5),
                     "byte " + std::to_string(first_packet) + ": a packet block of interface 5"});
    // The second block from the end closes the first endpoint, hence client 7. Its count lies
    // after the type and length (8), the interface number and timestamp (12), a first option (12)
    // and the second option's header (4).
    cases.push_back(
        {"closing count", patched(blocks[blocks.size() - 2] + 8 + 12 + 12 + 4, 99),
         "byte " + std::to_string(blocks[blocks.size() - 2]) + ": endpoint 7 ends after 99 messages"});
    // So near the top of 32 bits that adding it to the block's offset in 32 bits would wrap round
    // and seem to fit.
    cases.push_back({"huge block length", patched(first_packet + 4, 0xFFFFFFF0u),
                     "byte " + std::to_string(first_packet) + ": a block of 4294967280 bytes cut short"});
    for (const Case& c : cases) {
        const std::string error = refusal(c.bytes);
        EXPECT_NE(error.find("bad.pcapng: " + c.error), std::string::npos) << c.what << ": " << error;
    }
}

// RFC 1071 the plain way, on big-endian 16-bit words: the sum over data
// that holds its own checksum folds to 0xFFFF.
uint32_t ones_complement_sum(const uint8_t* data, std::size_t size, uint32_t sum = 0) {
    // An odd last byte counts as the high half of a word whose low half is zero, so a span whose
    // sum is carried on into another must have an even size.
    for (std::size_t i = 0; i < size; i += 2)
        sum += (static_cast<uint32_t>(data[i]) << 8) | (i + 1 < size ? data[i + 1] : 0u);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// Both checksums of the packet in one enhanced packet block.
void expect_valid_checksums(const std::vector<uint8_t>& block) {
    // The block must start at byte 0 of the vector: the captured length is at 20 and the packet at
    // 28.
    const uint32_t packet_bytes = get32(block, 20);
    const uint8_t* ip = block.data() + 28;
    EXPECT_EQ(ones_complement_sum(ip, 20), 0xFFFFu);
    // The TCP checksum also covers a pseudo header: both addresses, a zero, protocol 6 and the
    // segment's length, high byte first. For a 100-byte payload the packet is 144 bytes and the
    // segment 124.
    uint8_t pseudo[12] = {};
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[9] = 6;
    pseudo[10] = static_cast<uint8_t>((packet_bytes - 20) >> 8);
    pseudo[11] = static_cast<uint8_t>(packet_bytes - 20);
    EXPECT_EQ(ones_complement_sum(ip + 20, packet_bytes - 20, ones_complement_sum(pseudo, sizeof(pseudo))),
              0xFFFFu);
}

// The recorder's blocks, built in place, are the writer's byte for byte:
// every payload length (every padding and every partial last word of the
// checksum), the sequence advancing, and nothing stored past the slack.
TEST(MessageBlockBuilder, BuildsTheWritersBlocks) {
    const EndpointInfo info = endpoint(4, 9003);
    // With no path the blocks stay in memory until take_blocks.
    CaptureWriter writer(nullptr, 0, "capture_test");
    // Another endpoint first makes the tested interface 1, so a builder that always wrote 0 would
    // be caught.
    writer.add_endpoint(endpoint(1, 9001));
    const uint32_t interface = writer.add_endpoint(info);
    std::vector<uint8_t> expected;
    // Takes the header blocks out of the way, so that each later call gives one message block
    // alone.
    writer.take_blocks(expected);
    ovra::capture::MessageBlockBuilder builder(interface, info);
    std::vector<uint8_t> payload(1010);
    // 131 is odd, so any 256 bytes in a row all differ and a payload copied from the wrong place
    // shows.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<uint8_t> built(ovra::capture::MessageBlockBuilder::kMaxBlockBytes +
                               ovra::capture::MessageBlockBuilder::kSlackBytes + 16);
    // Each length twice in a row, and lengths that come back: the builder
    // keeps what depends on the length alone from one message to the next.
    std::vector<uint32_t> lengths;
    // Steps of 1 up to 40, then of 37, which moves the remainder by 4 on by one each time. The
    // last length is 1002.
    for (uint32_t length = 0; length <= 1005; length += (length < 40 ? 1 : 37)) {
        lengths.push_back(length);
        lengths.push_back(length);
        // Gives runs such as 3, 3, 100, 4, 4, 4: a length repeated, changed, and 100 coming back
        // again and again.
        lengths.push_back(length % 3 == 0 ? 100 : length);
    }
    for (const uint32_t length : lengths) {
        // Sets bits in both 32-bit halves of the time for every length but 0.
        const uint64_t time = 0x123456789ABCull * length + 1;
        ASSERT_TRUE(writer.write_message(interface, time, payload.data() + length % 5, length));
        writer.take_blocks(expected);
        // Checked apart from the comparison below, which would pass if writer and builder made the
        // same mistake.
        expect_valid_checksums(expected);
        // Refilled each time, so that bytes left from the last block cannot pass for this one's.
        std::fill(built.begin(), built.end(), uint8_t{0xA5});
        // The start moves by 0 to 4 bytes with the length, so the payload is also read from odd
        // addresses.
        const uint32_t size = builder.build(built.data(), time, payload.data() + length % 5, length);
        ASSERT_EQ(size, ovra::capture::MessageBlockBuilder::block_bytes(length));
        ASSERT_EQ(std::vector<uint8_t>(built.begin(), built.begin() + size), expected) << "length " << length;
        // The builder may scribble over kSlackBytes after the block; from there on the fill must
        // be untouched. The 16 extra bytes of the buffer leave something to check even after the
        // largest block.
        for (std::size_t at = size + ovra::capture::MessageBlockBuilder::kSlackBytes; at < built.size(); ++at)
            ASSERT_EQ(built[at], 0xA5) << "length " << length << ", byte " << at;
    }
}

}  // namespace
