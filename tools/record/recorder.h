// The capture side of ovra_record: the library's message dispatchers hand
// each message to record(), which assembles it into the capture's blocks
// with its receive time until a limit is reached; a writer thread of the
// recorder's own writes the blocks to the file, so that assembling and
// writing overlap.
//
// Threads: one message dispatcher per endpoint calls record(); the writer
// thread runs write_loop(); the main thread calls request_end(), finish()
// and the getters. Everything below marked so is guarded by mutex_. The
// writer thread sleeps on blocks_ready_ until a hand-over's worth is
// buffered, the flush interval passes or the recording stops; record()
// sleeps on room_ while the buffer is full (the library then stops reading,
// and TCP slows the server). Each sleeper tests its condition under mutex_,
// and each change of a condition is made under mutex_ before the notify, so
// no wake-up is lost. end_ is written under mutex_ and read without it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_file.h"
#include "capture/capture_writer.h"
#include "common/mutex.h"

namespace ovra::record {

// Why a recording ended.
enum class EndReason : int { running, stopped, duration, count, size, failed };

class Recorder {
public:
    static constexpr std::size_t kMaxEndpoints = 3;

    // Creates the file with one interface per endpoint (ids 0, 1, 2 in the
    // order given) and starts the writer thread. Throws capture::CaptureError.
    Recorder(const std::string& path, uint64_t max_bytes, uint64_t message_count,
             const std::vector<capture::EndpointInfo>& endpoints);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // One message of endpoint client_id, received now.
    void record(uint32_t client_id, const uint8_t* data, uint32_t length) OVRA_EXCLUDES(mutex_);

    // Ends the file, once the library has stopped calling record(): the
    // closing blocks, the writer thread joined, the file closed. The first
    // reason given stays. False (with error()) when the file failed.
    bool finish() OVRA_EXCLUDES(mutex_);

    void request_end(EndReason reason) OVRA_EXCLUDES(mutex_);
    EndReason end_reason() const { return end_.load(std::memory_order_acquire); }

    uint64_t messages(uint32_t client_id) const OVRA_EXCLUDES(mutex_);
    uint64_t file_bytes() const OVRA_EXCLUDES(mutex_);
    std::string error() const OVRA_EXCLUDES(mutex_);

private:
    void end_locked(EndReason reason) OVRA_REQUIRES(mutex_);
    void write_loop() OVRA_EXCLUDES(mutex_);

    const uint64_t message_count_;
    const std::size_t endpoint_count_;
    capture::CaptureFile file_;   // written by the writer thread only; closed by finish() after the join
    std::vector<uint8_t> spare_;  // the writer thread's buffer of blocks being written

    mutable Mutex mutex_;
    CondVar blocks_ready_;  // the writer thread's sleep
    CondVar room_;          // record()'s sleep while the buffer is full
    capture::CaptureWriter blocks_ OVRA_GUARDED_BY(mutex_);
    std::array<uint64_t, kMaxEndpoints> counts_ OVRA_GUARDED_BY(mutex_){};
    uint64_t total_ OVRA_GUARDED_BY(mutex_) = 0;
    std::string error_ OVRA_GUARDED_BY(mutex_);
    bool writer_sleeping_ OVRA_GUARDED_BY(mutex_) = false;
    bool stopping_ OVRA_GUARDED_BY(mutex_) = false;  // no more blocks come: write the rest and end
    bool finished_ OVRA_GUARDED_BY(mutex_) = false;
    // running until the first end; written under mutex_, read anywhere.
    std::atomic<EndReason> end_{EndReason::running};
    std::thread writer_thread_;  // started last, joined by finish()
};

}  // namespace ovra::record
