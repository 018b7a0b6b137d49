#include "record/recorder.h"

#include <chrono>

namespace ovra::record {

namespace {

uint64_t unix_now_ns() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace

Recorder::Recorder(const std::string& path, uint64_t max_bytes, uint64_t message_count,
                   const std::vector<capture::EndpointInfo>& endpoints)
    : message_count_(message_count),
      writer_(path, max_bytes, "ovra_record"),
      endpoint_count_(endpoints.size()) {
    ScopedLock lock(mutex_);
    for (const capture::EndpointInfo& endpoint : endpoints) writer_.add_endpoint(endpoint);
    writer_.flush();  // a file with its headers at once, even if nothing arrives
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
    if (end_.load(std::memory_order_relaxed) != EndReason::running || client_id >= endpoint_count_) return;
    try {
        if (!writer_.write_message(client_id, now, data, length)) {
            end_locked(EndReason::size);
            return;
        }
    } catch (const capture::CaptureError& failure) {
        error_ = failure.what();
        end_locked(EndReason::failed);
        return;
    }
    ++counts_[client_id];
    if (++total_ == message_count_) end_locked(EndReason::count);
}

void Recorder::flush() {
    ScopedLock lock(mutex_);
    try {
        writer_.flush();
    } catch (const capture::CaptureError& failure) {
        error_ = failure.what();
        end_locked(EndReason::failed);
    }
}

bool Recorder::finish() {
    ScopedLock lock(mutex_);
    end_locked(EndReason::stopped);
    try {
        writer_.close(unix_now_ns());
    } catch (const capture::CaptureError& failure) {
        if (error_.empty()) error_ = failure.what();
    }
    return error_.empty();
}

uint64_t Recorder::messages(uint32_t client_id) const {
    ScopedLock lock(mutex_);
    return client_id < counts_.size() ? counts_[client_id] : 0;
}

uint64_t Recorder::file_bytes() const {
    ScopedLock lock(mutex_);
    return writer_.bytes_written();
}

std::string Recorder::error() const {
    ScopedLock lock(mutex_);
    return error_;
}

}  // namespace ovra::record
