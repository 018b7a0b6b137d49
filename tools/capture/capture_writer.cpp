#include "capture/capture_writer.h"

#include <cstring>

#include "capture/pcapng_format.h"

namespace ovra::capture {

namespace {

// Buffered blocks go to the file once they pass this many bytes.
constexpr std::size_t kFlushBytes = 64 * 1024;

// Statistics block: interface, time, end time and received options, the end.
constexpr uint64_t kStatisticsBlockBytes = kBlockFrameBytes + 12 + 12 + 12 + 4;

void put(std::vector<uint8_t>& out, const void* value, std::size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(value);
    out.insert(out.end(), bytes, bytes + length);
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
    put(out, &value, 4);  // the section is written in the machine's order, little-endian
}

void put_time(std::vector<uint8_t>& out, uint64_t unix_ns) {
    put32(out, static_cast<uint32_t>(unix_ns >> 32));
    put32(out, static_cast<uint32_t>(unix_ns));
}

}  // namespace

CaptureWriter::CaptureWriter(const std::string& path, uint64_t max_bytes, const std::string& application)
    : path_(path), max_bytes_(max_bytes) {
    static_assert(sizeof(uint32_t) == 4, "");
    const uint32_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    if (first != 1) throw CaptureError("capture files are written on little-endian machines only");

    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) throw CaptureError("cannot create " + path + ": " + std::strerror(errno));
    // Our buffer holds whole blocks; the C runtime must not cut them.
    std::setvbuf(file_, nullptr, _IONBF, 0);

    begin_block(kSectionHeaderBlock);
    put32(buffer_, kByteOrderMagic);
    const uint16_t version[2] = {1, 0};
    put(buffer_, version, 4);
    const int64_t unknown_length = -1;
    put(buffer_, &unknown_length, 8);
    add_option(kSectionUserApplication, application.data(), static_cast<uint16_t>(application.size()));
    add_option(kOptionEnd, nullptr, 0);
    end_block();
}

CaptureWriter::~CaptureWriter() {
    if (file_ != nullptr) std::fclose(file_);  // an unfinished file: the blocks flushed so far
}

void CaptureWriter::begin_block(uint32_t type) {
    block_begin_ = buffer_.size();
    put32(buffer_, type);
    put32(buffer_, 0);  // the length, set by end_block
}

void CaptureWriter::end_block() {
    const auto length = static_cast<uint32_t>(buffer_.size() - block_begin_ + 4);
    std::memcpy(buffer_.data() + block_begin_ + 4, &length, 4);
    put32(buffer_, length);
}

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
    if (file_ == nullptr) throw CaptureError(path_ + " is closed");
    const auto index = static_cast<uint32_t>(streams_.size());
    streams_.push_back(Stream{endpoint});
    begin_block(kInterfaceBlock);
    const uint16_t link[2] = {kLinkTypeRawIp, 0};
    put(buffer_, link, 4);
    put32(buffer_, 0);  // no snapshot limit
    const std::string name = kEndpointNamePrefix + std::to_string(endpoint.client_id);
    add_option(kInterfaceName, name.data(), static_cast<uint16_t>(name.size()));
    const std::string& description = endpoint.description;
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
    uint8_t frame[kFrameHeaderBytes + kMaxPayloadBytes];
    if (length > kMaxPayloadBytes) length = kMaxPayloadBytes;  // the library never hands out more
    std::memcpy(frame, &length, kFrameHeaderBytes);
    if (length != 0) std::memcpy(frame + kFrameHeaderBytes, payload, length);
    return write_segment(interface, true, unix_ns, frame, kFrameHeaderBytes + length);
}

bool CaptureWriter::write_segment(uint32_t interface, bool from_server, uint64_t unix_ns, const uint8_t* data,
                                  std::size_t length) {
    if (file_ == nullptr) throw CaptureError(path_ + " is closed");
    Stream& stream = streams_.at(interface);
    const auto packet_bytes = static_cast<uint32_t>(kIpv4HeaderBytes + kTcpHeaderBytes + length);
    const uint64_t block_bytes = kBlockFrameBytes + kEnhancedPacketFixedBytes + round_up_4(packet_bytes) + 4;
    if (max_bytes_ != 0 && bytes_written() + block_bytes + closing_bytes() > max_bytes_) return false;

    SegmentHeader header;
    const uint32_t client_address = kClientAddress;
    const auto client_port = static_cast<uint16_t>(kClientFirstPort + interface);
    header.source_address = from_server ? stream.endpoint.server_address : client_address;
    header.destination_address = from_server ? client_address : stream.endpoint.server_address;
    header.source_port = from_server ? stream.endpoint.port : client_port;
    header.destination_port = from_server ? client_port : stream.endpoint.port;
    header.sequence = from_server ? stream.server_sequence : stream.client_sequence;
    header.acknowledgement = from_server ? stream.client_sequence : stream.server_sequence;
    packet_.clear();
    append_segment(packet_, header, data, length);
    (from_server ? stream.server_sequence : stream.client_sequence) += static_cast<uint32_t>(length);

    begin_block(kEnhancedPacketBlock);
    put32(buffer_, interface);
    put_time(buffer_, unix_ns);
    put32(buffer_, packet_bytes);
    put32(buffer_, packet_bytes);
    put(buffer_, packet_.data(), packet_.size());
    buffer_.resize(buffer_.size() + (round_up_4(packet_bytes) - packet_bytes), 0);
    end_block();
    ++stream.packets;
    if (buffer_.size() >= kFlushBytes) flush();
    return true;
}

void CaptureWriter::flush() {
    if (file_ == nullptr || buffer_.empty()) return;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
        throw CaptureError("cannot write " + path_ + ": " + std::strerror(errno));
    }
    file_bytes_ += buffer_.size();
    buffer_.clear();
}

void CaptureWriter::close(uint64_t unix_ns) {
    if (file_ == nullptr) return;
    for (uint32_t i = 0; i < streams_.size(); ++i) {
        begin_block(kInterfaceStatisticsBlock);
        put32(buffer_, i);
        put_time(buffer_, unix_ns);
        uint32_t end_time[2] = {static_cast<uint32_t>(unix_ns >> 32), static_cast<uint32_t>(unix_ns)};
        add_option(kStatisticsEndTime, end_time, 8);
        add_option(kStatisticsReceived, &streams_[i].packets, 8);
        add_option(kOptionEnd, nullptr, 0);
        end_block();
    }
    flush();
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) throw CaptureError("cannot write " + path_ + ": " + std::strerror(errno));
}

}  // namespace ovra::capture
