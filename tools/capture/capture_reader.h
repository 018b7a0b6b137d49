// Reads a recording that ovra_record wrote (pcapng_format.h) back into each
// endpoint's messages. Anything else, a file cut inside a block included, is
// refused with a CaptureError naming the file and the byte offset of the
// block at fault; nothing is returned from a file that is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_error.h"

namespace ovra::capture {

struct RecordedMessage {
    uint64_t unix_ns = 0;  // when the recorder received it
    std::string payload;
};

struct RecordedEndpoint {
    uint32_t client_id = 0;
    uint16_t port = 0;  // the server's port; 0 when the endpoint has no message
    std::string description;
    std::vector<RecordedMessage> messages;
    bool closed = false;  // its closing statistics were found
};

struct Recording {
    std::vector<RecordedEndpoint> endpoints;  // in the order of their interfaces
    // Every endpoint's closing statistics were found: the recorder ended
    // the file. A file without them is the prefix that a recorder left
    // when it died.
    bool complete() const;
};

// name is what the error messages call the data.
Recording parse_capture(const uint8_t* data, std::size_t size, const std::string& name);

// Reads and parses the whole file at path. Throws CaptureError.
Recording read_capture(const std::string& path);

}  // namespace ovra::capture
