// A client's last-error text: the words that go with the latest failure that
// has no other way to the host.
#pragma once

#include <cstdint>
#include <string>

#include "common/mutex.h"

namespace ovra {

class LastError {
public:
    LastError() = default;
    LastError(const LastError&) = delete;
    LastError& operator=(const LastError&) = delete;

    // Replaces the text; never fails towards its caller. The forms taking
    // character texts build the text themselves, so that a failure handler
    // can call them without allocating: if memory runs out, the old text
    // stays.
    void set_last_error(std::string text) noexcept;
    void set_last_error(const char* text) noexcept;
    void set_last_error(const char* prefix, const char* detail) noexcept;
    // Copies the text with truncation and a NUL; returns its length plus one,
    // saturated at 4294967295.
    uint32_t copy(char* buffer, uint32_t buffer_size) const noexcept;

private:
    // A leaf lock: nothing else is locked while it is held.
    mutable Mutex last_error_mutex;
    std::string last_error_text OVRA_GUARDED_BY(last_error_mutex);
};

}  // namespace ovra
