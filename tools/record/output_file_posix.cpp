#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "capture/capture_error.h"
#include "record/file_guardian.h"
#include "record/mapped_capture.h"
#include "record/output_file.h"

namespace ovra::record {

struct OutputFile::State {
    std::string path;
    int fd = -1;
    uint64_t length = 0;                     // of the whole blocks written
    std::unique_ptr<FileGuardian> guardian;  // for a regular file
    std::unique_ptr<MappedCapture> mapping;  // while the file is written through it
};

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw capture::CaptureError(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

OutputFile::OutputFile(const std::string& path, uint64_t max_bytes) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.path = path;
    // A FIFO or a device is opened for writing only, as a writer of it
    // expects (a FIFO's open waits for its reader).
    struct stat existing {};
    const bool other = stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode);
    state.fd = open(path.c_str(), (other ? O_WRONLY : O_RDWR) | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (state.fd < 0) fail("cannot create", path);
    struct stat opened {};
    if (fstat(state.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return;
    // The guardian first, before the mapping's threads.
    state.guardian = FileGuardian::start(state.fd);
    if (state.guardian && MappedPages::supported(state.fd))
        state.mapping = std::make_unique<MappedCapture>(state.fd, path, max_bytes);
}

OutputFile::~OutputFile() {
    try {
        close();
    } catch (const capture::CaptureError&) {
        // the caller that cared called close()
    }
}

bool OutputFile::mapped() const {
    return state_->mapping != nullptr;
}

void OutputFile::write(const uint8_t* data, std::size_t size) {
    State& state = *state_;
    if (state.fd < 0) throw capture::CaptureError(state.path + " is closed");
    if (state.mapping && !state.mapping->fits(size)) {
        // The last blocks under the limit: the rest with write().
        state.mapping->end();
        state.mapping.reset();
    }
    if (state.mapping) {
        state.mapping->write(data, size);
    } else {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t wrote =
                pwrite(state.fd, data + done, size - done, static_cast<off_t>(state.length + done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0 && errno == ESPIPE) {
                // A FIFO or a device: no offsets.
                const ssize_t streamed = ::write(state.fd, data + done, size - done);
                if (streamed < 0 && errno == EINTR) continue;
                if (streamed <= 0) fail("cannot write", state.path);
                done += static_cast<std::size_t>(streamed);
                continue;
            }
            if (wrote <= 0) fail("cannot write", state.path);
            done += static_cast<std::size_t>(wrote);
        }
    }
    state.length += size;
    if (state.guardian) state.guardian->commit(state.length);
}

void OutputFile::close() {
    State& state = *state_;
    if (state.fd < 0) return;
    std::string failure;
    if (state.mapping) {
        try {
            state.mapping->end();
        } catch (const capture::CaptureError& error) {
            failure = error.what();
        }
        state.mapping.reset();
    }
    // The guardian cuts the file to the same length and goes.
    if (state.guardian) state.guardian->finish();
    state.guardian.reset();
    const int closed = ::close(state.fd);
    state.fd = -1;
    if (!failure.empty()) throw capture::CaptureError(failure);
    if (closed != 0) fail("cannot write", state.path);
}

}  // namespace ovra::record
