/*
 * Carries messages from several dispatcher threads into one file through a single writer thread.
 * record() appends a block to its endpoint's current buffer, hand_over() exchanges a full buffer
 * for an empty one, and write_loop() writes the queued runs and returns their buffers, so buffers
 * circulate between empty_, the lanes and runs_. The limits are enforced in record(), and the
 * first end reason, kept in end_, makes later calls return early. finish() must follow the last
 * record(): it drains the queue, joins the writer and only then adds the closing blocks.
 */
#include "record/recorder.h"

#include <chrono>

namespace ovra::record {

namespace {

using Clock = std::chrono::steady_clock;

// The writer writes the blocks of the endpoints' current buffers at least
// this often, so that a recorder that dies loses at most that much.
constexpr auto kFlushInterval = std::chrono::milliseconds(200);

// What one block needs of a buffer, the builder's slack included.
constexpr std::size_t kLargestBlockBytes =
    capture::MessageBlockBuilder::kMaxBlockBytes + capture::MessageBlockBuilder::kSlackBytes;

}  // namespace

// Endpoints beyond kMaxEndpoints are ignored. buffer_bytes_ is raised to kLargestBlockBytes if
// needed, so that an empty buffer has room for the builder's largest block and record() need not
// check again after a hand-over.
Recorder::Recorder(const std::string& path, uint64_t max_bytes, uint64_t message_count,
                   const std::vector<capture::EndpointInfo>& endpoints, std::size_t buffer_bytes,
                   std::size_t buffer_count)
    : max_bytes_(max_bytes),
      message_count_(message_count),
      endpoint_count_(endpoints.size() < kMaxEndpoints ? endpoints.size() : kMaxEndpoints),
      buffer_bytes_(buffer_bytes > kLargestBlockBytes ? buffer_bytes : kLargestBlockBytes),
      clock_scale_(CounterScale::calibrate()),
      file_(path, max_bytes),
      blocks_(nullptr, max_bytes, "ovra_record") {
    std::vector<uint8_t> headers;
    {
        ScopedLock lock(mutex_);
        for (std::size_t i = 0; i < endpoint_count_; ++i) {
            const uint32_t interface = blocks_.add_endpoint(endpoints[i]);
            lanes_[i].builder = capture::MessageBlockBuilder(interface, endpoints[i]);
            lanes_[i].clock = ReceiveClock(clock_scale_);
            // At least one buffer is made even for a count of 0, because back() below needs one.
            // With the default of 4, one becomes current and three wait in empty_.
            for (std::size_t n = 0; n < (buffer_count > 0 ? buffer_count : 1); ++n) {
                storage_.push_back(std::make_unique<uint8_t[]>(buffer_bytes_));
                empty_[i].push_back(storage_.back().get());
            }
            // Two views of one buffer: the dispatcher uses lane.buffer without a lock, the writer
            // reads current_ under mutex_.
            lanes_[i].buffer = current_[i] = empty_[i].back();
            empty_[i].pop_back();
        }
        // Headers and closing blocks are set aside first, so packets cannot use up the room the
        // file's end needs. With a limit of 10000, headers of 600 and closing blocks of 400,
        // packets may take 9000.
        if (max_bytes_ != 0) block_budget_ = max_bytes_ - blocks_.bytes_written() - blocks_.closing_bytes();
        // A file with its headers at once, even if nothing arrives.
        blocks_.take_blocks(headers);
    }
    // Written on the constructing thread before the writer starts. If it throws, no thread is
    // running that would have to be joined.
    file_.write(headers.data(), headers.size());
    writer_thread_ = std::thread(&Recorder::write_loop, this);
}

// Covers exits without an explicit finish(); after one, the call returns early.
Recorder::~Recorder() {
    finish();
}

// The exchange succeeds only from running, so a later reason changes nothing: after count, a
// request for stopped leaves count.
void Recorder::request_end(EndReason reason) {
    EndReason expected = EndReason::running;
    end_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel, std::memory_order_acquire);
}

void Recorder::record(uint32_t client_id, const uint8_t* data, uint32_t length) {
    if (end_.load(std::memory_order_acquire) != EndReason::running || client_id >= endpoint_count_) return;
    Lane& lane = lanes_[client_id];
    if (lane.buffer == nullptr) return;  // the file failed
    // Read before a possible wait in hand_over(), so a slow disk does not shift the receive time.
    const uint64_t now = lane.clock.now_ns();
    const uint32_t block_bytes = capture::MessageBlockBuilder::block_bytes(length);
    if (buffer_bytes_ - lane.used < block_bytes + capture::MessageBlockBuilder::kSlackBytes &&
        !hand_over(client_id))
        return;
    if (max_bytes_ != 0) {
        // The dispatchers share one budget, so the bytes are reserved before building. With a
        // budget of 1000 and 900 reserved, a block of 120 exceeds the remaining 100 and ends the
        // recording. A failed exchange reloads reserved and repeats the check, so the sum never
        // passes the budget and the subtraction cannot wrap.
        uint64_t reserved = reserved_bytes_.load(std::memory_order_relaxed);
        do {
            if (block_budget_ - reserved < block_bytes) {
                request_end(EndReason::size);
                return;
            }
        } while (!reserved_bytes_.compare_exchange_weak(
            reserved, reserved + block_bytes, std::memory_order_relaxed, std::memory_order_relaxed));
    }
    if (message_count_ != 0) {
        // Each message draws a unique number. With a limit of 5, numbers 0 to 4 are recorded;
        // number 4 requests the end but is still built below, and a 5 drawn by another dispatcher
        // at the same time is turned away.
        const uint64_t taken = taken_messages_.fetch_add(1, std::memory_order_relaxed);
        if (taken >= message_count_) return;
        if (taken + 1 == message_count_) request_end(EndReason::count);
    }
    lane.used += lane.builder.build(lane.buffer + lane.used, now, data, length);
    // Stored only after the block is complete: the release pairs with the acquire in
    // flush_current_locked(), so the writer sees finished bytes up to this offset.
    lane.published.store(lane.used, std::memory_order_release);
    ++lane.messages;
    lane.bytes += block_bytes;
}

// The run begins where the idle flush left off: with 6000 of 9000 bytes flushed, it covers 6000 to
// 9000. It reads the lane's used, so only that lane's dispatcher may call it, or finish() once the
// dispatchers are done.
void Recorder::queue_current_locked(uint32_t lane) {
    // Queued even with nothing left to write: the idle flush may be writing
    // from the buffer right now, and only the writer, after that write, may
    // give it back for reuse.
    if (current_[lane] != nullptr)
        runs_.push_back(Run{lane, current_[lane], flushed_[lane], lanes_[lane].used});
}

// Queues the old buffer before waiting for a new one; with a single buffer per lane, that very
// buffer is the one that comes back.
bool Recorder::hand_over(uint32_t lane) {
    Lane& state = lanes_[lane];
    ScopedLock lock(mutex_);
    queue_current_locked(lane);
    runs_ready_.notify_one();
    current_[lane] = state.buffer = nullptr;
    while (empty_[lane].empty() && !stopping_) room_.wait(lock);
    // The lane's buffer stays null, which makes later record() calls for it return at once.
    if (stopping_) return false;
    // The new buffer and the zeroed offsets belong in one locked section; otherwise the idle flush
    // could apply the old buffer's offsets to the new one.
    state.buffer = current_[lane] = empty_[lane].back();
    empty_[lane].pop_back();
    state.used = 0;
    flushed_[lane] = 0;
    state.published.store(0, std::memory_order_release);
    return true;
}

bool Recorder::write_unlocked(ScopedLock& lock, const uint8_t* data, std::size_t size) {
    (void)lock;  // held on entry and on return; given up while writing
    // The exception is caught while mutex_ is released and kept as text, because error_ may be set
    // only after the lock is held again.
    std::string failure;
    {
        ScopedUnlock unlock(mutex_);
        try {
            file_.write(data, size);
        } catch (const capture::CaptureError& error) {
            failure = error.what();
        }
    }
    if (failure.empty()) return true;
    // The first error stays. Setting stopping_ and waking room_ frees dispatchers asleep in
    // hand_over(), as the writer is about to leave its loop.
    if (error_.empty()) error_ = failure;
    request_end(EndReason::failed);
    writer_failed_ = true;
    stopping_ = true;
    room_.notify_all();
    return false;
}

// The scan is short: each run holds one buffer, so the default setup has at most 12.
bool Recorder::lane_has_run_locked(uint32_t lane) const {
    for (const Run& run : runs_)
        if (run.lane == lane) return true;
    return false;
}

void Recorder::flush_current_locked(ScopedLock& lock) {
    // write_unlocked() gives up mutex_, so each lane's state and writer_failed_ are read afresh on
    // every pass.
    for (uint32_t lane = 0; lane < endpoint_count_ && !writer_failed_; ++lane) {
        if (current_[lane] == nullptr || lane_has_run_locked(lane)) continue;  // its older blocks go first
        const std::size_t published = lanes_[lane].published.load(std::memory_order_acquire);
        if (published <= flushed_[lane]) continue;
        const uint8_t* begin = current_[lane] + flushed_[lane];
        const std::size_t size = published - flushed_[lane];
        // Claimed before the write: a hand-over meanwhile queues the rest only.
        flushed_[lane] = published;
        // The buffer stays the lane's or waits in runs_ until this thread
        // writes it, so it cannot be reused under the write.
        write_unlocked(lock, begin, size);
    }
}

// Queued runs come before the test of stopping_, so what finish() queues last is still written
// before the thread returns. A failed write ends the loop with the remaining runs unwritten.
void Recorder::write_loop() {
    ScopedLock lock(mutex_);
    Clock::time_point next_flush = Clock::now() + kFlushInterval;
    while (!writer_failed_) {
        if (!runs_.empty()) {
            // Copied and removed first, since dispatchers may add to runs_ while the write has
            // mutex_ released.
            const Run run = runs_.front();
            runs_.pop_front();
            if (run.end > run.begin) write_unlocked(lock, run.buffer + run.begin, run.end - run.begin);
            // Returned only after the write, as the dispatcher overwrites it from the start. All
            // sleepers are woken because the lanes share room_ and a single wake-up could reach
            // the wrong one.
            empty_[run.lane].push_back(run.buffer);
            room_.notify_all();
            continue;
        }
        if (stopping_) return;
        if (Clock::now() >= next_flush) {
            flush_current_locked(lock);
            next_flush = Clock::now() + kFlushInterval;
            continue;
        }
        // An early or spurious wake-up does no harm; the loop tests everything again.
        runs_ready_.wait_until(lock, next_flush);
    }
}

bool Recorder::finish() {
    {
        ScopedLock lock(mutex_);
        // A repeated call reports the same outcome without touching the file.
        if (finished_) return error_.empty();
        finished_ = true;
        request_end(EndReason::stopped);
        // No record() runs any more: the lanes are this thread's now.
        for (uint32_t lane = 0; lane < endpoint_count_; ++lane) {
            queue_current_locked(lane);
            current_[lane] = lanes_[lane].buffer = nullptr;
        }
        stopping_ = true;
        runs_ready_.notify_one();
        room_.notify_all();
    }
    // Joined without mutex_, which the writer needs to drain the queue. After this, file_ is used
    // by this thread alone.
    if (writer_thread_.joinable()) writer_thread_.join();
    std::vector<uint8_t> closing;
    bool write_closing = false;
    {
        ScopedLock lock(mutex_);
        // The packets went to the file without passing through blocks_, so their totals are added
        // here, before close() completes the capture.
        for (uint32_t lane = 0; lane < endpoint_count_; ++lane)
            blocks_.add_packets(lane, lanes_[lane].messages, lanes_[lane].bytes);
        blocks_.close(system_unix_ns());
        blocks_.take_blocks(closing);
        // After a failed write the closing blocks are left out, but the file is still closed.
        write_closing = !writer_failed_;
    }
    std::string failure;
    try {
        if (write_closing) file_.write(closing.data(), closing.size());
        file_.close();
    } catch (const capture::CaptureError& error) {
        failure = error.what();
    }
    ScopedLock lock(mutex_);
    // An error from the writer thread takes precedence over one from closing.
    if (error_.empty()) error_ = failure;
    return error_.empty();
}

uint64_t Recorder::messages(uint32_t client_id) const {
    return client_id < endpoint_count_ ? lanes_[client_id].messages : 0;
}

// This is the count kept by blocks_, not the size on disk; packet blocks enter it only in
// finish().
uint64_t Recorder::file_bytes() const {
    ScopedLock lock(mutex_);
    return blocks_.bytes_written();
}

std::string Recorder::error() const {
    ScopedLock lock(mutex_);
    return error_;
}

}  // namespace ovra::record
