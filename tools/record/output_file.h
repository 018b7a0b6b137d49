// The recorder's file, written in runs of whole blocks by one thread.
//
// On Linux a regular file is written through a shared mapping whose pages
// threads fault in ahead (mapped_capture.h), with a guardian process
// (file_guardian.h) that cuts the file back to its last whole block when the
// recorder dies in any way; anything else (a pipe, a device, a file system
// that cannot map it, a kernel without MADV_POPULATE_WRITE) is written with
// write(), still guarded when it is a regular file. On Windows the file is
// written with the C runtime. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ovra::record {

class OutputFile {
public:
    // Creates (or replaces) path; the file never passes max_bytes (0: no
    // limit). Throws capture::CaptureError.
    OutputFile(const std::string& path, uint64_t max_bytes);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Throws capture::CaptureError.
    void write(const uint8_t* data, std::size_t size);
    // Ends the file at the last whole block written; throws
    // capture::CaptureError; idempotent.
    void close();

    // Whether the file is written through a mapping (for the tests).
    bool mapped() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ovra::record
