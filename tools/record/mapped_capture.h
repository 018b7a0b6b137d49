// A capture written through MappedPages, so that at every store the file
// is a capture that any reader opens: the blocks written so far, then one
// filler block (kFillerBlock, which readers skip) to the end of the size
// set ahead. Each run of whole blocks goes in over the filler's head: its
// bytes after its first eight, the new filler's head after it, the filler's
// closing length, and last the first block's length and type, four bytes
// each; a process that dies between two of these stores leaves either the
// old filler or the new one. Two moments are not covered, and the guardian
// cuts such a file back too: between the closing length and the next store
// (one instruction) the filler's two lengths differ, and when the file grows,
// from the new size to the filler's new length (a write() of 4 bytes, tens
// of microseconds), it ends in zeros. Linux only; the writing thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "record/mapped_pages.h"

namespace ovra::record {

class MappedCapture {
public:
    // fd: a regular, empty file open for reading and writing; limit: the
    // size the file never passes, 0 for none.
    MappedCapture(int fd, const std::string& path, uint64_t limit);
    ~MappedCapture() = default;
    MappedCapture(const MappedCapture&) = delete;
    MappedCapture& operator=(const MappedCapture&) = delete;

    // Whether a run of size bytes goes in with a filler after it, under
    // the limit; when not the caller cuts the file back (end()) and writes
    // the rest with write() from length().
    bool fits(std::size_t size) const;
    // A run of whole blocks (at least one). Throws CaptureError.
    void write(const uint8_t* data, std::size_t size);
    // The bytes of whole blocks written.
    uint64_t length() const { return end_; }
    // Cuts the file back to length(); nothing is written through the
    // mapping after it. Throws CaptureError.
    void end();

private:
    // Sets the file's size ahead to at least need, the new part a filler
    // with the old one.
    void grow(uint64_t need);
    void copy(uint64_t offset, const uint8_t* data, std::size_t size);
    void store32(uint64_t offset, uint32_t value);
    [[noreturn]] void fail(const std::string& what, int error) const;
    [[noreturn]] void fail_pages(int error) const;

    const int fd_;
    const std::string path_;
    const uint64_t limit_;  // a multiple of 4, or UINT64_MAX
    uint64_t end_ = 0;      // where the filler begins
    uint64_t size_ = 0;     // the file's size; the filler ends there
    std::unique_ptr<MappedPages> pages_;
};

}  // namespace ovra::record
