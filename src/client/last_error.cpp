/*
 * Replaces and copies out a client's last-error text, both under the client's mutex, so a reader
 * gets one whole text and not a mixture of two.
 */
#include "last_error.h"

#include <cstring>
#include <mutex>

#include "client.h"

namespace ovra {

void set_last_error(Client& client, std::string text) noexcept {
    try {
        std::lock_guard<std::mutex> lock(client.last_error_mutex);
        // Swapping needs no allocation, and the old text is freed with the parameter, after the
        // lock is released.
        client.last_error_text.swap(text);
    } catch (...) {
        // The mutex could not be taken: the old text stays.
    }
}

uint32_t copy_last_error(Client& client, char* buffer, uint32_t buffer_size) noexcept {
    try {
        std::lock_guard<std::mutex> lock(client.last_error_mutex);
        const std::size_t length = client.last_error_text.size();
        const uint32_t needed = length >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length + 1);
        if (buffer != nullptr && buffer_size != 0) {
            // One byte is kept for the NUL: 10 characters into a buffer of 4 copy 3 and return 11.
            const std::size_t copied = length < buffer_size - 1 ? length : buffer_size - 1;
            std::memcpy(buffer, client.last_error_text.data(), copied);
            buffer[copied] = '\0';
        }
        return needed;
    } catch (...) {
        if (buffer != nullptr && buffer_size != 0) buffer[0] = '\0';
        return 1;
    }
}

}  // namespace ovra
