// The file of a capture: created (replacing any file of that name), written
// in runs of whole blocks, closed. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "capture/capture_error.h"

namespace ovra::capture {

class CaptureFile {
public:
    // Throws CaptureError.
    explicit CaptureFile(const std::string& path);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Throws CaptureError.
    void write(const uint8_t* data, std::size_t size);
    // Throws CaptureError; idempotent.
    void close();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
};

}  // namespace ovra::capture
