/*
 * Wraps one unbuffered binary C stream and turns a failed open, write or close into a CaptureError
 * with the path and errno text. A null file_ marks the closed state, which write refuses and close
 * accepts.
 */
#include "capture/capture_file.h"

#include <cerrno>
#include <cstring>

namespace ovra::capture {

CaptureFile::CaptureFile(const std::string& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) throw CaptureError("cannot create " + path + ": " + std::strerror(errno));
    // The callers hand over whole blocks; the C runtime must not cut them.
    std::setvbuf(file_, nullptr, _IONBF, 0);
}

CaptureFile::~CaptureFile() {
    if (file_ != nullptr) std::fclose(file_);
}

void CaptureFile::write(const uint8_t* data, std::size_t size) {
    if (file_ == nullptr) throw CaptureError(path_ + " is closed");
    if (size != 0 && std::fwrite(data, 1, size, file_) != size)
        throw CaptureError("cannot write " + path_ + ": " + std::strerror(errno));
}

void CaptureFile::close() {
    if (file_ == nullptr) return;
    std::FILE* file = file_;
    // Cleared before fclose, since the stream is gone even when fclose fails; the destructor then
    // cannot close it twice.
    file_ = nullptr;
    if (std::fclose(file) != 0) throw CaptureError("cannot write " + path_ + ": " + std::strerror(errno));
}

}  // namespace ovra::capture
