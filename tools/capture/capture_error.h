// What the capture reader and writer throw: the message names the file and,
// for a bad capture, the byte offset of the block at fault.
#pragma once

#include <stdexcept>

namespace ovra::capture {

class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace ovra::capture
