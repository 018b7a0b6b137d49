// The capture side of ovra_record: the library's message dispatchers hand
// each message to record(), which builds its packet block with the receive
// time straight into its endpoint's current buffer; a writer thread of the
// recorder's own writes full buffers to the file, so that building and
// writing overlap and a message costs no lock.
//
// Threads and what they touch:
// - one message dispatcher per endpoint calls record() for that endpoint
//   only (the library delivers an endpoint's messages one at a time, from
//   its one dispatcher). It alone touches its Lane's fields marked
//   "dispatcher's", without a lock, and publishes each block it finishes
//   through Lane::published (release). Once per buffer it takes mutex_ to
//   queue the full buffer and take an empty one, waiting on room_ while its
//   endpoint has none (the block policy: the library stops reading and TCP
//   slows the server; nothing is lost).
// - the writer thread (write_loop) takes mutex_ to take queued buffers and
//   writes them outside it, then gives the buffers back; at least every
//   flush interval it also writes the published blocks of each endpoint's
//   current buffer (claiming them under mutex_ first, so the dispatcher's
//   later hand-over of that buffer starts after them), so a recorder that
//   dies loses at most that interval's blocks.
// - the main thread calls request_end(), finish() and, after finish(), the
//   getters; finish() requires that no record() runs any more (the client
//   has stopped).
// Every sleeper tests its condition under mutex_ and every change of a
// condition is made under mutex_ before the notify, so no wake-up is lost;
// the writer's sleep is also bounded by the flush interval.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_writer.h"
#include "capture/message_block.h"
#include "common/mutex.h"
#include "record/output_file.h"
#include "record/receive_clock.h"

namespace ovra::record {

// Why a recording ended.
enum class EndReason : int { running, stopped, duration, count, size, failed };

class Recorder {
public:
    static constexpr std::size_t kMaxEndpoints = 3;
    // Each endpoint's buffers: the writer takes one when it is full, so a
    // hand-over costs one lock per this many bytes of blocks.
    static constexpr std::size_t kDefaultBufferBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kDefaultBuffersPerEndpoint = 4;

    // Creates the file with one interface per endpoint (ids 0, 1, 2 in the
    // order given) and starts the writer thread. Each endpoint gets
    // buffer_count buffers of buffer_bytes (at least one block's worth).
    // Throws capture::CaptureError.
    Recorder(const std::string& path, uint64_t max_bytes, uint64_t message_count,
             const std::vector<capture::EndpointInfo>& endpoints,
             std::size_t buffer_bytes = kDefaultBufferBytes,
             std::size_t buffer_count = kDefaultBuffersPerEndpoint);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // One message of endpoint client_id, received now. Called by that
    // endpoint's dispatcher only.
    void record(uint32_t client_id, const uint8_t* data, uint32_t length) OVRA_EXCLUDES(mutex_);

    // Ends the file, once the library has stopped calling record(): the
    // buffered blocks, the closing blocks, the writer thread joined, the
    // file closed. The first reason given stays. False (with error()) when
    // the file failed.
    bool finish() OVRA_EXCLUDES(mutex_);

    // Any thread.
    void request_end(EndReason reason);
    EndReason end_reason() const { return end_.load(std::memory_order_acquire); }

    // After finish().
    uint64_t messages(uint32_t client_id) const;
    uint64_t file_bytes() const OVRA_EXCLUDES(mutex_);
    std::string error() const OVRA_EXCLUDES(mutex_);

private:
    // One endpoint's state. Aligned so that one dispatcher's writes never
    // share a cache line with another's or with the writer's fields.
    struct alignas(64) Lane {
        // The dispatcher's (and finish()'s, after the client stopped).
        capture::MessageBlockBuilder builder;
        ReceiveClock clock;         // each message's receive time
        uint8_t* buffer = nullptr;  // the buffer being filled
        std::size_t used = 0;       // bytes of whole blocks in it
        uint64_t messages = 0;
        uint64_t bytes = 0;  // of its blocks, in all buffers
        // used, stored by the dispatcher after each block (release), and 0
        // with a new buffer (under mutex_); the writer's idle flush reads it
        // (acquire) to write the blocks of the current buffer.
        std::atomic<std::size_t> published{0};
    };
    // A run of whole blocks of a lane's buffer, queued for the writer.
    struct Run {
        uint32_t lane = 0;
        uint8_t* buffer = nullptr;
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    // Queues the lane's full buffer and takes an empty one; false when the
    // writer has stopped (the recording failed).
    bool hand_over(uint32_t lane) OVRA_EXCLUDES(mutex_);
    // Queues what the idle flush has not written of the lane's current buffer.
    void queue_current_locked(uint32_t lane) OVRA_REQUIRES(mutex_);
    // A run of the lane waits in runs_ (its blocks come before those of the
    // lane's current buffer).
    bool lane_has_run_locked(uint32_t lane) const OVRA_REQUIRES(mutex_);
    // The writer's idle flush: the published, unwritten blocks of every
    // lane's current buffer that has no older run waiting (which the writer
    // writes first, so each endpoint's blocks stay in order in the file).
    void flush_current_locked(ScopedLock& lock) OVRA_REQUIRES(mutex_);
    // Writes outside mutex_; false (error_ set, the recording failed) when
    // the file refused.
    bool write_unlocked(ScopedLock& lock, const uint8_t* data, std::size_t size) OVRA_REQUIRES(mutex_);
    void write_loop() OVRA_EXCLUDES(mutex_);

    const uint64_t max_bytes_;
    const uint64_t message_count_;
    const std::size_t endpoint_count_;
    const std::size_t buffer_bytes_;
    const CounterScale clock_scale_;  // the lanes' clocks' calibration
    uint64_t block_budget_ = 0;       // with max_bytes_: what packet blocks may take; set before any record()
    OutputFile file_;                 // written by the writer thread only; closed by finish() after the join
    std::vector<std::unique_ptr<uint8_t[]>> storage_;  // every lane's buffers; fixed after the constructor
    std::array<Lane, kMaxEndpoints> lanes_;

    // With max_bytes_: the bytes of packet blocks taken so far, reserved by
    // each record() before it builds (relaxed: it only counts).
    std::atomic<uint64_t> reserved_bytes_{0};
    // With message_count_: the messages taken so far, by each record()
    // (relaxed: it only counts).
    std::atomic<uint64_t> taken_messages_{0};
    // running until the first end, which any thread sets once (acq_rel); every record() reads it.
    std::atomic<EndReason> end_{EndReason::running};

    mutable Mutex mutex_;
    CondVar runs_ready_;  // the writer thread's sleep
    CondVar room_;        // a dispatcher's sleep while its endpoint has no empty buffer
    capture::CaptureWriter blocks_ OVRA_GUARDED_BY(mutex_);  // the headers and the closing blocks
    std::deque<Run> runs_ OVRA_GUARDED_BY(mutex_);
    std::array<std::vector<uint8_t*>, kMaxEndpoints> empty_ OVRA_GUARDED_BY(mutex_);
    // Each lane's current buffer, as the writer sees it, and how much of it
    // the idle flush has written (or claimed).
    std::array<uint8_t*, kMaxEndpoints> current_ OVRA_GUARDED_BY(mutex_){};
    std::array<std::size_t, kMaxEndpoints> flushed_ OVRA_GUARDED_BY(mutex_){};
    std::string error_ OVRA_GUARDED_BY(mutex_);
    bool stopping_ OVRA_GUARDED_BY(mutex_) = false;  // no more runs come, or the file failed
    bool writer_failed_ OVRA_GUARDED_BY(mutex_) = false;
    bool finished_ OVRA_GUARDED_BY(mutex_) = false;
    std::thread writer_thread_;  // started last, joined by finish()
};

}  // namespace ovra::record
