#include "record/recorder.h"

#include <chrono>

namespace ovra::record {

namespace {

// The writer thread takes the buffered blocks once this much is buffered,
// or at the latest after the flush interval, so that a recorder that dies
// loses at most that much; record() waits while kMaxBuffered are buffered.
constexpr std::size_t kHandOverBytes = 2 * 1024 * 1024;
constexpr std::size_t kMaxBuffered = 16 * 1024 * 1024;
constexpr auto kFlushInterval = std::chrono::milliseconds(200);

uint64_t unix_now_ns() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace

Recorder::Recorder(const std::string& path, uint64_t max_bytes, uint64_t message_count,
                   const std::vector<capture::EndpointInfo>& endpoints)
    : message_count_(message_count),
      endpoint_count_(endpoints.size()),
      file_(path),
      blocks_(nullptr, max_bytes, "ovra_record") {
    {
        ScopedLock lock(mutex_);
        for (const capture::EndpointInfo& endpoint : endpoints) blocks_.add_endpoint(endpoint);
        // A file with its headers at once, even if nothing arrives.
        blocks_.take_blocks(spare_);
    }
    file_.write(spare_.data(), spare_.size());
    writer_thread_ = std::thread(&Recorder::write_loop, this);
}

Recorder::~Recorder() {
    finish();
}

void Recorder::end_locked(EndReason reason) {
    EndReason expected = EndReason::running;
    end_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
}

void Recorder::request_end(EndReason reason) {
    ScopedLock lock(mutex_);
    end_locked(reason);
}

void Recorder::record(uint32_t client_id, const uint8_t* data, uint32_t length) {
    const uint64_t now = unix_now_ns();
    ScopedLock lock(mutex_);
    while (blocks_.buffered_bytes() >= kMaxBuffered && !stopping_) room_.wait(lock);
    if (end_.load(std::memory_order_relaxed) != EndReason::running || client_id >= endpoint_count_) return;
    if (!blocks_.write_message(client_id, now, data, length)) {
        end_locked(EndReason::size);
        return;
    }
    ++counts_[client_id];
    if (++total_ == message_count_) end_locked(EndReason::count);
    if (writer_sleeping_ && blocks_.buffered_bytes() >= kHandOverBytes) {
        writer_sleeping_ = false;
        blocks_ready_.notify_one();
    }
}

void Recorder::write_loop() {
    ScopedLock lock(mutex_);
    for (;;) {
        while (!stopping_ && blocks_.buffered_bytes() < kHandOverBytes) {
            writer_sleeping_ = true;
            const bool woken = blocks_ready_.wait_for(lock, kFlushInterval);
            writer_sleeping_ = false;
            if (!woken) break;  // the flush interval: hand over what there is
        }
        if (blocks_.buffered_bytes() == 0) {
            if (stopping_) return;
            continue;
        }
        blocks_.take_blocks(spare_);
        room_.notify_all();
        std::string failure;
        {
            ScopedUnlock unlock(mutex_);
            try {
                file_.write(spare_.data(), spare_.size());
            } catch (const capture::CaptureError& error) {
                failure = error.what();
            }
        }
        if (!failure.empty()) {
            if (error_.empty()) error_ = failure;
            end_locked(EndReason::failed);
            stopping_ = true;
            room_.notify_all();
            return;
        }
    }
}

bool Recorder::finish() {
    {
        ScopedLock lock(mutex_);
        if (finished_) return error_.empty();
        finished_ = true;
        end_locked(EndReason::stopped);
        blocks_.close(unix_now_ns());
        stopping_ = true;
        blocks_ready_.notify_one();
        room_.notify_all();
    }
    if (writer_thread_.joinable()) writer_thread_.join();
    std::string failure;
    try {
        file_.close();
    } catch (const capture::CaptureError& error) {
        failure = error.what();
    }
    ScopedLock lock(mutex_);
    if (error_.empty()) error_ = failure;
    return error_.empty();
}

uint64_t Recorder::messages(uint32_t client_id) const {
    ScopedLock lock(mutex_);
    return client_id < counts_.size() ? counts_[client_id] : 0;
}

uint64_t Recorder::file_bytes() const {
    ScopedLock lock(mutex_);
    return blocks_.bytes_written();
}

std::string Recorder::error() const {
    ScopedLock lock(mutex_);
    return error_;
}

}  // namespace ovra::record
