/*
 * Forwards writing and closing to one capture::CaptureFile held in State, with no mapping and no
 * guardian process.
 */
#include "capture/capture_file.h"
#include "record/output_file.h"

namespace ovra::record {

struct OutputFile::State {
    explicit State(const std::string& path) : file(path) {}
    capture::CaptureFile file;
};

OutputFile::OutputFile(const std::string& path, uint64_t max_bytes) : state_(std::make_unique<State>(path)) {
    (void)max_bytes;  // the recorder keeps to it
}

// Defaulted here, not in the header, because unique_ptr can delete State only where its definition
// is complete.
OutputFile::~OutputFile() = default;

void OutputFile::write(const uint8_t* data, std::size_t size) {
    state_->file.write(data, size);
}

void OutputFile::close() {
    state_->file.close();
}

bool OutputFile::mapped() const {
    return false;
}

}  // namespace ovra::record
