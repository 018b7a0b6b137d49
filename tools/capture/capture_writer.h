// Writes a recording as pcapng (the encapsulation is in pcapng_format.h).
// Blocks are assembled whole in a buffer and the buffer goes to the file
// only at block boundaries, so a process that dies leaves a file that ends
// after a whole block: a readable prefix of the recording.
//
// Not thread-safe: its one user serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "capture/capture_error.h"
#include "capture/tcp_segment.h"

namespace ovra::capture {

struct EndpointInfo {
    uint32_t client_id = 0;
    uint32_t server_address = 0;  // IPv4, host order
    uint16_t port = 0;
    std::string description;  // the interface description, such as "127.0.0.1:9001"
};

class CaptureWriter {
public:
    // Creates (or replaces) path and writes the section header. With
    // max_bytes above 0 the file never grows beyond it, the closing blocks
    // included. Throws CaptureError.
    CaptureWriter(const std::string& path, uint64_t max_bytes, const std::string& application);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // Adds an endpoint's interface (before any packet); returns its index.
    // Throws CaptureError when the headers alone exceed max_bytes.
    uint32_t add_endpoint(const EndpointInfo& endpoint);

    // One message as one frame from the endpoint's server; false (and
    // nothing written) when it would pass max_bytes.
    bool write_message(uint32_t interface, uint64_t unix_ns, const uint8_t* payload, uint32_t length);

    // Any bytes of the endpoint's stream as one segment, from the server or
    // from the client: frames cut anywhere, or a client's bytes. The
    // recorder uses write_message only; the tests craft captures with this.
    bool write_segment(uint32_t interface, bool from_server, uint64_t unix_ns, const uint8_t* data,
                       std::size_t length);

    // Writes the whole blocks buffered so far to the file. Throws CaptureError.
    void flush();

    // Writes each endpoint's closing statistics (its packet count), flushes
    // and closes the file. Throws CaptureError; idempotent.
    void close(uint64_t unix_ns);

    // The bytes of the file so far, buffered blocks included.
    uint64_t bytes_written() const { return file_bytes_ + buffer_.size(); }
    uint64_t packets(uint32_t interface) const { return streams_.at(interface).packets; }

private:
    struct Stream {
        EndpointInfo endpoint;
        uint32_t server_sequence = 1;
        uint32_t client_sequence = 1;
        uint64_t packets = 0;
    };

    void begin_block(uint32_t type);
    void end_block();
    void add_option(uint16_t code, const void* value, uint16_t length);
    // Bytes the closing statistics blocks take.
    uint64_t closing_bytes() const;

    std::string path_;
    std::FILE* file_ = nullptr;
    uint64_t max_bytes_;
    uint64_t file_bytes_ = 0;
    std::vector<uint8_t> buffer_;  // whole blocks not yet in the file
    std::size_t block_begin_ = 0;  // of the block being assembled
    std::vector<uint8_t> packet_;  // the segment of the packet being written
    std::vector<Stream> streams_;
};

}  // namespace ovra::capture
