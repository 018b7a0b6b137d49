/*
 * Loads a whole pcapng file into memory and walks it once, block by block, into messages per
 * endpoint. read_capture gathers the bytes and parse_capture hands them to a Parser, whose run
 * checks the section header and then each block's framing before a handler chosen by type sees the
 * body. An interface block must precede the packets and statistics that refer to it by position,
 * and a statistics block ends its endpoint. offset_ stays at the start of the block in hand so
 * that fail can report it. Failures leave as exceptions, so a half-built Recording never gets out.
 */
#include "capture/capture_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capture/pcapng_format.h"
#include "capture/tcp_segment.h"

namespace ovra::capture {

namespace {

// Magics of the older pcap format, known here only to give such a file its own message; without
// them it would still be refused as not pcapng.
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kPcapNanosecondMagic = 0xA1B23C4D;

// Copies with memcpy, so the address needs no alignment. The caller must already have checked that
// four bytes are there.
uint32_t load32(const uint8_t* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, 4);  // the section's order, which the header checks is the machine's
    return value;
}

uint16_t load16(const uint8_t* at) {
    uint16_t value = 0;
    std::memcpy(&value, at, 2);
    return value;
}

// Reverses the four bytes: 0xA1B2C3D4 becomes 0xD4C3B2A1.
uint32_t swap32(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// value points into the block body rather than at a copy, so an Option is valid only as long as
// the parsed bytes are.
struct Option {
    uint16_t code;
    const uint8_t* value;
    uint16_t length;
};

// Borrows the data and the name, which must outlive it. It serves a single run, because run moves
// the recording out.
class Parser {
public:
    Parser(const uint8_t* data, std::size_t size, const std::string& name)
        : data_(data), size_(size), name_(name) {}

    Recording run() {
        check_section_header();
        while (offset_ < size_) {
            if (size_ - offset_ < 8) fail("a block header cut short (" + left() + ")");
            const uint32_t type = load32(data_ + offset_);
            const uint32_t length = load32(data_ + offset_ + 4);
            // The lower bound keeps the body size below from wrapping and keeps the loop moving: a
            // length of 0 would never advance offset_.
            if (length < kBlockFrameBytes || length % 4 != 0)
                fail("a block length of " + std::to_string(length) + " bytes");
            if (length > size_ - offset_)
                fail("a block of " + std::to_string(length) + " bytes cut short (" + left() + ")");
            // The closing length can be read only now that the whole block is known to lie inside
            // the data.
            if (load32(data_ + offset_ + length - 4) != length) fail("a block whose two lengths differ");
            const uint8_t* body = data_ + offset_ + 8;
            const std::size_t body_bytes = length - kBlockFrameBytes;
            switch (type) {
                case kSectionHeaderBlock:
                    fail("a second section: not a recording of ovra_record");
                case kInterfaceBlock:
                    interface(body, body_bytes);
                    break;
                case kEnhancedPacketBlock:
                    packet(body, body_bytes);
                    break;
                case kInterfaceStatisticsBlock:
                    statistics(body, body_bytes);
                    break;
                default:
                    break;  // a block a reader may skip
            }
            offset_ += length;
        }
        // A file without closing statistics is still accepted; it shows in Recording::complete
        // instead.
        if (recording_.endpoints.empty()) fail("no endpoint in the file");
        return std::move(recording_);
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw CaptureError(name_ + ": byte " + std::to_string(offset_) + ": " + what);
    }

    std::string left() const { return std::to_string(size_ - offset_) + " bytes left in the file"; }

    // The checks go from few bytes to many, so that each load stays inside the data. The smallest
    // header has 28 bytes: type, length, magic and version at 4 each, 8 for the section length and
    // 4 for the repeated length. The byte order is settled before the length is used, as a swapped
    // length would mean nothing.
    void check_section_header() {
        if (size_ < 4) fail("not a pcapng file (" + std::to_string(size_) + " bytes)");
        const uint32_t type = load32(data_);
        if (type == kPcapMagic || swap32(type) == kPcapMagic || type == kPcapNanosecondMagic ||
            swap32(type) == kPcapNanosecondMagic)
            fail("a pcap file, not pcapng: not a recording of ovra_record");
        if (type != kSectionHeaderBlock) fail("not a pcapng file");
        if (size_ < 28) fail("a section header cut short (" + left() + ")");
        const uint32_t magic = load32(data_ + 8);
        if (magic == swap32(kByteOrderMagic)) fail("a big-endian section: not a recording of ovra_record");
        if (magic != kByteOrderMagic) fail("not a pcapng file (no byte-order magic)");
        const uint32_t length = load32(data_ + 4);
        if (length < 28 || length % 4 != 0 || length > size_)
            fail("a section header of " + std::to_string(length) + " bytes (" + left() + ")");
        if (load32(data_ + length - 4) != length) fail("a block whose two lengths differ");
        // Only the major version counts; the minor one, two bytes further on, is not looked at.
        if (load16(data_ + 12) != 1) fail("pcapng version " + std::to_string(load16(data_ + 12)));
        offset_ = length;
    }

    // The options from at to the end of the block body; fails on one that
    // runs past it.
    std::vector<Option> options(const uint8_t* at, std::size_t bytes) const {
        std::vector<Option> found;
        std::size_t position = 0;
        // Fewer than four bytes cannot hold an option's code and length, so the list may also end
        // without an end option.
        while (position + 4 <= bytes) {
            const Option option{load16(at + position), at + position + 4, load16(at + position + 2)};
            if (option.code == kOptionEnd) break;
            // The padding has to fit as well: a value of 5 bytes takes 8, or 12 with its code and
            // length. The loop condition keeps the subtraction from wrapping.
            if (round_up_4(option.length) > bytes - position - 4) fail("an option that runs past its block");
            found.push_back(option);
            position += 4 + round_up_4(option.length);
        }
        return found;
    }

    void interface(const uint8_t* body, std::size_t bytes) {
        const std::string which = "interface " + std::to_string(recording_.endpoints.size());
        if (bytes < 8) fail(which + ": its block is too short");
        if (load16(body) != kLinkTypeRawIp)
            fail(which + " has link type " + std::to_string(load16(body)) +
                 ": not a recording of ovra_record");
        RecordedEndpoint endpoint;
        bool named = false;
        // pcapng takes timestamps as microseconds when the resolution option is absent, so this
        // starts false and a missing option is refused like a wrong one.
        bool nanoseconds = false;
        for (const Option& option : options(body + 8, bytes - 8)) {
            const std::string text(reinterpret_cast<const char*>(option.value), option.length);
            if (option.code == kInterfaceName) named = parse_endpoint_name(text, endpoint.client_id);
            if (option.code == kInterfaceDescription) endpoint.description = text;
            if (option.code == kInterfaceTimestampResolution)
                nanoseconds = option.length == 1 && option.value[0] == kNanosecondResolution;
        }
        if (!named) fail(which + " is not named as an endpoint: not a recording of ovra_record");
        if (!nanoseconds) fail(which + " has no nanosecond timestamps: not a recording of ovra_record");
        for (const RecordedEndpoint& other : recording_.endpoints) {
            if (other.client_id == endpoint.client_id)
                fail(which + " repeats endpoint " + std::to_string(endpoint.client_id));
        }
        recording_.endpoints.push_back(std::move(endpoint));
        // Grows in step with recording_.endpoints, so one interface number indexes both.
        packets_seen_.push_back(0);
    }

    // Takes the prefix and one to ten decimal digits, and leaves id alone on failure. Ten digits
    // cannot overflow the 64-bit value, but they can exceed 32 bits: 4294967295 passes and
    // 4294967296 is refused by the range check.
    static bool parse_endpoint_name(const std::string& text, uint32_t& id) {
        const std::string prefix = kEndpointNamePrefix;
        if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size() ||
            text.size() > prefix.size() + 10)
            return false;
        uint64_t value = 0;
        for (std::size_t i = prefix.size(); i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        if (value > UINT32_MAX) return false;
        id = static_cast<uint32_t>(value);
        return true;
    }

    // Resolves the interface number that opens both packet and statistics bodies. The reference
    // points into a vector, so it holds only until the next interface block adds an endpoint.
    RecordedEndpoint& endpoint_of(const uint8_t* body, std::size_t bytes, const char* block) {
        if (bytes < 4) fail(std::string(block) + " block is too short");
        const uint32_t index = load32(body);
        if (index >= recording_.endpoints.size())
            fail(std::string(block) + " block of interface " + std::to_string(index) +
                 ", which is not declared");
        return recording_.endpoints[index];
    }

    void packet(const uint8_t* body, std::size_t bytes) {
        RecordedEndpoint& endpoint = endpoint_of(body, bytes, "a packet");
        const auto index = static_cast<uint32_t>(&endpoint - recording_.endpoints.data());
        if (endpoint.closed)
            fail("a packet of endpoint " + std::to_string(endpoint.client_id) + " after its end");
        if (bytes < kEnhancedPacketFixedBytes) fail("a packet block is too short");
        // The time is stored as two 32-bit halves, the high one first: 1 and 5 give 4294967301 ns.
        const uint64_t time = (static_cast<uint64_t>(load32(body + 4)) << 32) | load32(body + 8);
        const uint32_t captured = load32(body + 12);
        if (captured > bytes - kEnhancedPacketFixedBytes) fail("a packet longer than its block");
        if (load32(body + 16) != captured) fail("a packet cut short when it was captured");
        ParsedSegment segment;
        if (!parse_segment(body + kEnhancedPacketFixedBytes, captured, segment))
            fail("a packet that is not a plain IPv4/TCP segment");
        // Each interface has its own client port, the first port plus its number, so a segment
        // filed under the wrong interface is caught here.
        if (segment.header.destination_address != kClientAddress ||
            segment.header.destination_port != kClientFirstPort + index)
            fail("a packet that is not from the server of endpoint " + std::to_string(endpoint.client_id));
        // The first packet sets the server's port and later ones must match it. A source port of 0
        // leaves the field at 0 and is refused by the next test.
        if (endpoint.port == 0) endpoint.port = segment.header.source_port;
        if (segment.header.source_port != endpoint.port || segment.header.source_port == 0)
            fail("a packet from port " + std::to_string(segment.header.source_port) + " where endpoint " +
                 std::to_string(endpoint.client_id) + " has port " + std::to_string(endpoint.port));
        if (segment.length < kFrameHeaderBytes) fail("a packet without a whole frame header");
        const uint32_t length = load32(segment.data);
        if (length > kMaxPayloadBytes)
            fail("a frame length of " + std::to_string(length) + " bytes, over the limit of 1000");
        // A segment carries exactly one frame: a length field of 8 needs the frame header and 8
        // more bytes, no fewer and no extra. The header check above keeps the subtraction from
        // wrapping.
        if (length != segment.length - kFrameHeaderBytes)
            fail("a packet that holds " + std::to_string(segment.length) + " bytes for a frame of " +
                 std::to_string(length + kFrameHeaderBytes));
        endpoint.messages.push_back(RecordedMessage{
            time, std::string(reinterpret_cast<const char*>(segment.data) + kFrameHeaderBytes, length)});
        ++packets_seen_[index];
    }

    void statistics(const uint8_t* body, std::size_t bytes) {
        RecordedEndpoint& endpoint = endpoint_of(body, bytes, "a statistics");
        const auto index = static_cast<std::size_t>(&endpoint - recording_.endpoints.data());
        // The fixed part is the interface number and the two halves of a time, which is not read;
        // the options follow it.
        if (bytes < 12) fail("a statistics block is too short");
        if (endpoint.closed) fail("a second end of endpoint " + std::to_string(endpoint.client_id));
        bool counted = false;
        for (const Option& option : options(body + 12, bytes - 12)) {
            if (option.code != kStatisticsReceived) continue;
            if (option.length != 8) fail("a packet count of " + std::to_string(option.length) + " bytes");
            uint64_t count = 0;
            std::memcpy(&count, option.value, 8);
            // The count must equal the packets read so far for this endpoint, so blocks missing
            // from the middle of a file are noticed although the rest is well formed.
            if (count != packets_seen_[index])
                fail("endpoint " + std::to_string(endpoint.client_id) + " ends after " +
                     std::to_string(count) + " messages, but the file holds " +
                     std::to_string(packets_seen_[index]));
            counted = true;
        }
        if (!counted) fail("a statistics block without a packet count");
        // Set only after every check has passed. From here on a further packet or statistics block
        // of this endpoint is refused.
        endpoint.closed = true;
    }

    const uint8_t* data_;
    std::size_t size_;
    const std::string& name_;
    std::size_t offset_ = 0;
    Recording recording_;
    std::vector<uint64_t> packets_seen_;
};

}  // namespace

// A recording without endpoints counts as incomplete, although the loop finds nothing open in it.
bool Recording::complete() const {
    for (const RecordedEndpoint& endpoint : endpoints) {
        if (!endpoint.closed) return false;
    }
    return !endpoints.empty();
}

Recording parse_capture(const uint8_t* data, std::size_t size, const std::string& name) {
    return Parser(data, size, name).run();
}

Recording read_capture(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw CaptureError("cannot open " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    std::size_t got = 0;
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart afterwards.
    while ((got = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    if (std::ferror(file.get())) throw CaptureError("cannot read " + path + ": " + std::strerror(errno));
    // An empty file arrives with size 0, which the parser refuses before it loads a byte.
    return parse_capture(bytes.data(), bytes.size(), path);
}

}  // namespace ovra::capture
