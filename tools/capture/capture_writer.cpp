/*
 * Builds a pcapng section in memory, appending each block to buffer_, which is flushed to a file
 * when a path was given and can otherwise be collected with take_blocks. The constructor writes
 * the section header, and add_endpoint writes an interface block and returns the number that later
 * calls use for that endpoint. Messages and raw segments both become packet blocks in
 * write_packet, and close adds one statistics block per endpoint. The size limit is tested with
 * those closing blocks included, so that a capture that reached it can still be ended properly.
 */
#include "capture/capture_writer.h"

#include <cstring>

#include "capture/pcapng_format.h"

namespace ovra::capture {

namespace {

// With a file of its own the writer writes once its buffer passes this.
constexpr std::size_t kFlushBytes = 256 * 1024;

// Statistics block: interface, time, end time and received options, the end.
constexpr uint64_t kStatisticsBlockBytes = kBlockFrameBytes + 12 + 12 + 12 + 4;

// The fixed part of a packet block in front of the segment's data.
constexpr std::size_t kPacketHeadBytes = 8 + kEnhancedPacketFixedBytes + kIpv4HeaderBytes + kTcpHeaderBytes;

void put(std::vector<uint8_t>& out, const void* value, std::size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(value);
    out.insert(out.end(), bytes, bytes + length);
}

// The section is written in the machine's order, which the constructor
// checks is little-endian.
void put32(std::vector<uint8_t>& out, uint32_t value) {
    put(out, &value, 4);
}

void store32(uint8_t* at, uint32_t value) {
    std::memcpy(at, &value, 4);
}

// pcapng wants the high half first. Copying the 64-bit value whole on a little-endian machine
// would put the low half first.
void put_time(std::vector<uint8_t>& out, uint64_t unix_ns) {
    put32(out, static_cast<uint32_t>(unix_ns >> 32));
    put32(out, static_cast<uint32_t>(unix_ns));
}

}  // namespace

CaptureWriter::CaptureWriter(const char* path, uint64_t max_bytes, const std::string& application)
    : name_(path == nullptr ? "the capture" : path), max_bytes_(max_bytes) {
    const uint32_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    if (first != 1) throw CaptureError("capture files are written on little-endian machines only");
    if (path != nullptr) file_ = std::make_unique<CaptureFile>(path);
    // The flush test comes after a packet is appended, so the buffer needs room beyond the mark
    // for the block that crosses it.
    buffer_.reserve(kFlushBytes + 2048);

    begin_block(kSectionHeaderBlock);
    put32(buffer_, kByteOrderMagic);
    const uint16_t version[2] = {1, 0};
    put(buffer_, version, 4);
    // In pcapng, -1 leaves the section length unspecified; it cannot be known before the packets
    // are written.
    const int64_t unknown_length = -1;
    put(buffer_, &unknown_length, 8);
    add_option(kSectionUserApplication, application.data(), static_cast<uint16_t>(application.size()));
    add_option(kOptionEnd, nullptr, 0);
    end_block();
}

void CaptureWriter::check_open() const {
    if (closed_) throw CaptureError(name_ + " is closed");
}

void CaptureWriter::begin_block(uint32_t type) {
    // An offset rather than a pointer, because the buffer may move as it grows. There is only one,
    // so blocks cannot nest, and the buffer must not be emptied before end_block.
    block_begin_ = buffer_.size();
    put32(buffer_, type);
    put32(buffer_, 0);  // the length, set by end_block
}

void CaptureWriter::end_block() {
    // The extra 4 is the closing length, not yet appended: a body of 20 bytes gives 8 + 20 + 4 =
    // 32, stored at both ends of the block.
    const auto length = static_cast<uint32_t>(buffer_.size() - block_begin_ + 4);
    store32(buffer_.data() + block_begin_ + 4, length);
    put32(buffer_, length);
    total_bytes_ += length;
}

// The stored length leaves out the zero padding: a value of 5 bytes is recorded as 5 and followed
// by 3 zeros. With length 0 the value may be null.
void CaptureWriter::add_option(uint16_t code, const void* value, uint16_t length) {
    put(buffer_, &code, 2);
    put(buffer_, &length, 2);
    if (length != 0) put(buffer_, value, length);
    buffer_.resize(buffer_.size() + (round_up_4(length) - length), 0);
}

uint64_t CaptureWriter::closing_bytes() const {
    return kStatisticsBlockBytes * streams_.size();
}

uint32_t CaptureWriter::add_endpoint(const EndpointInfo& endpoint) {
    check_open();
    // pcapng numbers interfaces by the order of their blocks, so the count before this one is its
    // number.
    const auto index = static_cast<uint32_t>(streams_.size());
    streams_.push_back(Stream{endpoint});
    begin_block(kInterfaceBlock);
    const uint16_t link[2] = {kLinkTypeRawIp, 0};
    put(buffer_, link, 4);
    put32(buffer_, 0);  // no snapshot limit
    const std::string name = kEndpointNamePrefix + std::to_string(endpoint.client_id);
    add_option(kInterfaceName, name.data(), static_cast<uint16_t>(name.size()));
    const std::string& description = endpoint.description;
    // The option length has 16 bits. A description of 70000 bytes is cut to 65520, where a bare
    // cast would have recorded 4464.
    add_option(kInterfaceDescription, description.data(),
               static_cast<uint16_t>(description.size() > 0xFFF0 ? 0xFFF0 : description.size()));
    add_option(kInterfaceTimestampResolution, &kNanosecondResolution, 1);
    add_option(kOptionEnd, nullptr, 0);
    end_block();
    if (max_bytes_ != 0 && bytes_written() + closing_bytes() > max_bytes_) {
        throw CaptureError("the size limit of " + std::to_string(max_bytes_) + " bytes is below the " +
                           std::to_string(bytes_written() + closing_bytes()) +
                           " bytes of the file's headers");
    }
    return index;
}

bool CaptureWriter::write_message(uint32_t interface, uint64_t unix_ns, const uint8_t* payload,
                                  uint32_t length) {
    if (length > kMaxPayloadBytes) length = kMaxPayloadBytes;  // the library never hands out more
    uint8_t header[kFrameHeaderBytes];
    std::memcpy(header, &length, kFrameHeaderBytes);
    // The frame header goes in as a separate prefix, so the payload need not be joined to it in a
    // temporary buffer first.
    return write_packet(interface, true, unix_ns, header, kFrameHeaderBytes, payload, length);
}

bool CaptureWriter::write_segment(uint32_t interface, bool from_server, uint64_t unix_ns, const uint8_t* data,
                                  std::size_t length) {
    return write_packet(interface, from_server, unix_ns, nullptr, 0, data, length);
}

bool CaptureWriter::write_packet(uint32_t interface, bool from_server, uint64_t unix_ns,
                                 const uint8_t* prefix, std::size_t prefix_length, const uint8_t* data,
                                 std::size_t length) {
    check_open();
    Stream& stream = streams_.at(interface);
    const std::size_t data_length = prefix_length + length;
    const auto packet_bytes = static_cast<uint32_t>(kIpv4HeaderBytes + kTcpHeaderBytes + data_length);
    const uint32_t block_bytes = kBlockFrameBytes + kEnhancedPacketFixedBytes + round_up_4(packet_bytes);
    // Refuses before anything changes, so sequence numbers, counts and buffer stay as they were. A
    // limit of 0 means no limit.
    if (max_bytes_ != 0 && bytes_written() + block_bytes + closing_bytes() > max_bytes_) return false;

    SegmentHeader header;
    const auto client_port = static_cast<uint16_t>(kClientFirstPort + interface);
    header.source_address = from_server ? stream.endpoint.server_address : kClientAddress;
    header.destination_address = from_server ? kClientAddress : stream.endpoint.server_address;
    header.source_port = from_server ? stream.endpoint.port : client_port;
    header.destination_port = from_server ? client_port : stream.endpoint.port;
    // Each direction counts its own data bytes, and the header takes the counter before it
    // advances: with 12 bytes sent at 1000, this segment carries 1000 and the next 1012. The
    // unsigned sum wraps at 32 bits, as TCP's does.
    header.sequence = from_server ? stream.server_sequence : stream.client_sequence;
    header.acknowledgement = from_server ? stream.client_sequence : stream.server_sequence;
    (from_server ? stream.server_sequence : stream.client_sequence) += static_cast<uint32_t>(data_length);

    // The block in one piece: its head (with the segment's headers), the
    // data copied once, the padding and the closing length.
    uint8_t head[kPacketHeadBytes];
    store32(head, kEnhancedPacketBlock);
    store32(head + 4, block_bytes);
    store32(head + 8, interface);
    store32(head + 12, static_cast<uint32_t>(unix_ns >> 32));
    store32(head + 16, static_cast<uint32_t>(unix_ns));
    // Captured and original length are the same, as nothing is cut; the reader refuses a packet
    // where they differ.
    store32(head + 20, packet_bytes);
    store32(head + 24, packet_bytes);
    write_segment_headers(head + 28, header, prefix, prefix_length, data, length);
    buffer_.insert(buffer_.end(), head, head + sizeof(head));
    if (prefix_length != 0) buffer_.insert(buffer_.end(), prefix, prefix + prefix_length);
    if (length != 0) buffer_.insert(buffer_.end(), data, data + length);
    // Holds up to 3 zero bytes of padding and the 4-byte closing length. A packet of 53 bytes is
    // padded to 56, so 7 bytes of it are used.
    uint8_t tail[8] = {};
    const uint32_t padding = round_up_4(packet_bytes) - packet_bytes;
    store32(tail + padding, block_bytes);
    buffer_.insert(buffer_.end(), tail, tail + padding + 4);
    total_bytes_ += block_bytes;
    ++stream.packets;
    if (file_ && buffer_.size() >= kFlushBytes) flush();
    return true;
}

// Adds to the totals without writing a block, so that the closing statistics and the size also
// cover packets that did not pass through write_packet.
void CaptureWriter::add_packets(uint32_t interface, uint64_t packets, uint64_t bytes) {
    check_open();
    streams_.at(interface).packets += packets;
    total_bytes_ += bytes;
}

void CaptureWriter::flush() {
    if (!file_ || buffer_.empty()) return;
    file_->write(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void CaptureWriter::take_blocks(std::vector<uint8_t>& out) {
    out.clear();
    // The caller's old storage becomes the new buffer, so handing in the same vector again reuses
    // its capacity.
    out.swap(buffer_);
}

void CaptureWriter::close(uint64_t unix_ns) {
    if (closed_) return;
    for (uint32_t i = 0; i < streams_.size(); ++i) {
        begin_block(kInterfaceStatisticsBlock);
        put32(buffer_, i);
        put_time(buffer_, unix_ns);
        const uint32_t end_time[2] = {static_cast<uint32_t>(unix_ns >> 32), static_cast<uint32_t>(unix_ns)};
        add_option(kStatisticsEndTime, end_time, 8);
        // The reader compares this count with the packet blocks it found for the endpoint.
        add_option(kStatisticsReceived, &streams_[i].packets, 8);
        add_option(kOptionEnd, nullptr, 0);
        end_block();
    }
    // Set before the flush, so that a close repeated after a failed write does not append the
    // statistics twice. Without a file the last blocks wait in buffer_ for take_blocks, which
    // still works after closing.
    closed_ = true;
    if (file_) {
        flush();
        file_->close();
    }
}

}  // namespace ovra::capture
