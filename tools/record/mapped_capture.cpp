#include "record/mapped_capture.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "capture/capture_error.h"
#include "capture/pcapng_format.h"

namespace ovra::record {

namespace {

// The file is set this far beyond its blocks, or as far as it holds blocks
// already when that is less, so a short recording takes little room ahead
// (64 MiB, 16 jobs for the four populate threads, recorded 1000-byte
// messages a few per cent faster than 16 MiB, once the writer waited for
// their jobs rather than faulting beside them).
constexpr uint64_t kMostAhead = 64ull << 20;
constexpr uint64_t kLeastAhead = 256ull << 10;
// It grows in steps of at least this once it is that far ahead.
constexpr uint64_t kGrowthStep = 4ull << 20;

uint32_t load32(const uint8_t* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}

}  // namespace

MappedCapture::MappedCapture(int fd, const std::string& path, uint64_t limit)
    : fd_(fd), path_(path), limit_(limit == 0 ? UINT64_MAX : limit & ~uint64_t{3}) {
    pages_ = std::make_unique<MappedPages>(fd);
}

bool MappedCapture::fits(std::size_t size) const {
    return size >= capture::kBlockFrameBytes && limit_ - end_ >= size + capture::kBlockFrameBytes;
}

void MappedCapture::fail(const std::string& what, int error) const {
    throw capture::CaptureError("cannot write " + path_ + ": " + what +
                                (error != 0 ? std::strerror(error) : ""));
}

void MappedCapture::fail_pages(int error) const {
    // EFAULT: the fault would have raised SIGBUS.
    if (error == EFAULT) fail("no room for its pages (its file system is full, or a limit was reached)", 0);
    fail("no room for its pages: ", error);
}

void MappedCapture::store32(uint64_t offset, uint32_t value) {
    // Release: every store before it reaches the file first, as a process
    // that dies after it leaves them.
    __atomic_store_n(reinterpret_cast<uint32_t*>(pages_->at(offset)), value, __ATOMIC_RELEASE);
}

void MappedCapture::copy(uint64_t offset, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        std::size_t part = static_cast<std::size_t>(pages_->contiguous(offset));
        if (part > size) part = size;
        std::memcpy(pages_->at(offset), data, part);
        offset += part;
        data += part;
        size -= part;
    }
}

void MappedCapture::grow(uint64_t need) {
    uint64_t ahead = end_ < kLeastAhead ? kLeastAhead : (end_ > kMostAhead ? kMostAhead : end_);
    uint64_t target = need + ahead;
    if (target > limit_) target = limit_;
    if (target < need) target = need;
    // Not for every run: only when the need reaches the size, or the size
    // is a step short of the target.
    if (need <= size_ && target < size_ + (ahead < kGrowthStep ? ahead / 2 : kGrowthStep)) return;
    // Between the new size and the filler's new length the file ends in
    // zeros. The mapping is made first and the threads get the new pages
    // after; the size grows by a write() of the filler's new closing length
    // (a fault there waited behind the populate threads' faults, 1.2 ms on
    // average in a fast recording, the write() 35 us with the store), so
    // that this lasts that write() and one store.
    if (const int error = pages_->map(target)) fail("cannot map it: ", error);
    if (size_ != 0) {
        if (const int error = pages_->populate(end_, end_ + 8)) fail_pages(error);  // in place already
    }
    const auto filler = static_cast<uint32_t>(target - end_);
    ssize_t wrote = 0;
    while ((wrote = pwrite(fd_, &filler, 4, static_cast<off_t>(target - 4))) < 0 && errno == EINTR) {
    }
    if (wrote != 4) fail("", wrote < 0 ? errno : ENOSPC);
    if (size_ == 0) {
        if (const int error = pages_->populate(0, 8)) fail_pages(error);
        store32(0, capture::kFillerBlock);
    }
    store32(end_ + 4, filler);
    pages_->grow(size_, target);
    size_ = target;
    pages_->release_before(end_);
}

void MappedCapture::write(const uint8_t* data, std::size_t size) {
    const uint64_t after = end_ + size;
    grow(after + capture::kBlockFrameBytes);
    if (const int error = pages_->populate(end_, after + 8)) fail_pages(error);
    const auto filler = static_cast<uint32_t>(size_ - after);
    copy(end_ + 8, data + 8, size - 8);
    copy(after, reinterpret_cast<const uint8_t*>(&capture::kFillerBlock), 4);
    copy(after + 4, reinterpret_cast<const uint8_t*>(&filler), 4);
    store32(size_ - 4, filler);
    store32(end_ + 4, load32(data + 4));
    store32(end_, load32(data));
    end_ = after;
}

void MappedCapture::end() {
    if (!pages_) return;
    pages_.reset();
    if (ftruncate(fd_, static_cast<off_t>(end_)) != 0) fail("", errno);
}

}  // namespace ovra::record
