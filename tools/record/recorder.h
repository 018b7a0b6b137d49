// The capture side of ovra_record: the library's message dispatchers hand
// each message to record(), which writes it with its receive time until a
// limit is reached.
//
// Threads: one message dispatcher per endpoint calls record(); the main
// thread calls flush(), finish() and the getters. The writer and the counts
// are guarded by mutex_. end_ is written under mutex_ (and by request_end)
// and read by the main thread without it, as an atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_writer.h"
#include "common/mutex.h"

namespace ovra::record {

// Why a recording ended.
enum class EndReason : int { running, stopped, duration, count, size, failed };

class Recorder {
public:
    static constexpr std::size_t kMaxEndpoints = 3;

    // Creates the file with one interface per endpoint (ids 0, 1, 2 in the
    // order given). Throws capture::CaptureError.
    Recorder(const std::string& path, uint64_t max_bytes, uint64_t message_count,
             const std::vector<capture::EndpointInfo>& endpoints);

    // One message of endpoint client_id, received now.
    void record(uint32_t client_id, const uint8_t* data, uint32_t length) OVRA_EXCLUDES(mutex_);

    // Sends the whole blocks written so far to the file.
    void flush() OVRA_EXCLUDES(mutex_);
    // Ends the file; the first reason given stays. After the library has
    // stopped calling record(). False (with error()) when the file failed.
    bool finish() OVRA_EXCLUDES(mutex_);

    void request_end(EndReason reason) OVRA_EXCLUDES(mutex_);
    EndReason end_reason() const { return end_.load(std::memory_order_acquire); }

    uint64_t messages(uint32_t client_id) const OVRA_EXCLUDES(mutex_);
    uint64_t file_bytes() const OVRA_EXCLUDES(mutex_);
    std::string error() const OVRA_EXCLUDES(mutex_);

private:
    void end_locked(EndReason reason) OVRA_REQUIRES(mutex_);

    const uint64_t message_count_;
    mutable Mutex mutex_;  // guards the writer, the counts and the error text
    capture::CaptureWriter writer_ OVRA_GUARDED_BY(mutex_);
    std::array<uint64_t, kMaxEndpoints> counts_ OVRA_GUARDED_BY(mutex_){};
    uint64_t total_ OVRA_GUARDED_BY(mutex_) = 0;
    std::string error_ OVRA_GUARDED_BY(mutex_);
    std::size_t endpoint_count_;
    // running until the first end; written under mutex_, read anywhere.
    std::atomic<EndReason> end_{EndReason::running};
};

}  // namespace ovra::record
