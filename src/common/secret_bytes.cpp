/*
 * Keeps a private heap copy of credential bytes and zeroes it before the array is freed; a move
 * passes the array on, so only its last owner wipes it.
 */
#include "common/secret_bytes.h"

#include <cstring>

namespace ovra {

void wipe_memory(void* memory, std::size_t length) noexcept {
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(memory);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
}

SecretBytes::SecretBytes(const uint8_t* bytes, std::size_t length) : length_(length) {
    if (length == 0) return;
    bytes_.reset(new uint8_t[length]);
    std::memcpy(bytes_.get(), bytes, length);
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), length_(other.length_) {
    // The emptied source then reports null data with size 0.
    other.length_ = 0;
}

SecretBytes::~SecretBytes() {
    if (bytes_) wipe_memory(bytes_.get(), length_);
}

}  // namespace ovra
