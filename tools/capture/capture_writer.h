// Assembles a recording as pcapng blocks (the encapsulation is in
// pcapng_format.h). Blocks are assembled whole in a buffer, and the buffer
// goes to the file only as a run of whole blocks, so a process that dies
// leaves a file that ends after a whole block: a readable prefix of the
// recording.
//
// With a path the writer writes its own file as its buffer fills; without
// one (nullptr) it only assembles, and its owner takes the blocks
// (take_blocks) and writes them, on a thread of its own if it likes.
//
// Not thread-safe: its one user serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_error.h"
#include "capture/capture_file.h"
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
    // Creates (or replaces) path, or with nullptr only assembles blocks, and
    // begins with the section header. With max_bytes above 0 the capture
    // never grows beyond it, the closing blocks included. Throws CaptureError.
    CaptureWriter(const char* path, uint64_t max_bytes, const std::string& application);
    CaptureWriter(const std::string& path, uint64_t max_bytes, const std::string& application)
        : CaptureWriter(path.c_str(), max_bytes, application) {}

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

    // Counts packets of an interface that a MessageBlockBuilder built and its
    // owner wrote outside this writer, bytes of blocks in all, so that the
    // closing statistics and bytes_written() include them.
    void add_packets(uint32_t interface, uint64_t packets, uint64_t bytes);

    // With a file: writes the whole blocks buffered so far to it. Throws
    // CaptureError.
    void flush();

    // Hands the whole blocks buffered so far to the caller (out is replaced;
    // its storage becomes the writer's next buffer).
    void take_blocks(std::vector<uint8_t>& out);
    std::size_t buffered_bytes() const { return buffer_.size(); }

    // Adds each endpoint's closing statistics (its packet count); with a
    // file, flushes and closes it. Nothing can be written after it. Throws
    // CaptureError; idempotent.
    void close(uint64_t unix_ns);

    // Bytes the closing statistics blocks will take.
    uint64_t closing_bytes() const;

    // The bytes of the capture so far, buffered blocks included.
    uint64_t bytes_written() const { return total_bytes_; }
    uint64_t packets(uint32_t interface) const { return streams_.at(interface).packets; }

private:
    struct Stream {
        EndpointInfo endpoint;
        uint32_t server_sequence = 1;
        uint32_t client_sequence = 1;
        uint64_t packets = 0;
    };

    bool write_packet(uint32_t interface, bool from_server, uint64_t unix_ns, const uint8_t* prefix,
                      std::size_t prefix_length, const uint8_t* data, std::size_t length);
    void begin_block(uint32_t type);
    void end_block();
    void add_option(uint16_t code, const void* value, uint16_t length);
    void check_open() const;

    std::unique_ptr<CaptureFile> file_;  // null when the owner takes the blocks
    std::string name_;                   // for messages
    uint64_t max_bytes_;
    uint64_t total_bytes_ = 0;     // every block assembled so far
    std::vector<uint8_t> buffer_;  // whole blocks not yet handed on
    std::size_t block_begin_ = 0;  // of the block being assembled
    std::vector<Stream> streams_;
    bool closed_ = false;
};

}  // namespace ovra::capture
