/*
 * Keeps one replaceable error text behind a mutex. The character forms end in the string form,
 * which swaps the finished text in, and copy reads it under the same lock.
 */
#include "common/last_error.h"

#include <cstring>
#include <utility>

namespace ovra {

void LastError::set_last_error(std::string text) noexcept {
    try {
        ScopedLock lock(last_error_mutex);
        // The old text leaves in the parameter and is freed after the lock is released.
        last_error_text.swap(text);
    } catch (...) {
        // The mutex could not be taken: the old text stays.
    }
}

void LastError::set_last_error(const char* text) noexcept {
    set_last_error(text, "");
}

void LastError::set_last_error(const char* prefix, const char* detail) noexcept {
    try {
        // Built before the lock is taken, so no allocation happens while it is held.
        std::string text(prefix);
        text += detail;
        set_last_error(std::move(text));
    } catch (...) {
        // No memory for the text: the old one stays.
    }
}

uint32_t LastError::copy(char* buffer, uint32_t buffer_size) const noexcept {
    try {
        ScopedLock lock(last_error_mutex);
        const std::size_t length = last_error_text.size();
        const uint32_t needed = length >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length + 1);
        if (buffer != nullptr && buffer_size != 0) {
            // With 10 characters and a buffer of 4, 3 are copied and 11 is returned.
            const std::size_t copied = length < buffer_size - 1 ? length : buffer_size - 1;
            std::memcpy(buffer, last_error_text.data(), copied);
            buffer[copied] = '\0';
        }
        return needed;
    } catch (...) {
        // When locking fails, the caller sees an empty text.
        if (buffer != nullptr && buffer_size != 0) buffer[0] = '\0';
        return 1;
    }
}

}  // namespace ovra
