// A byte array for credentials: its contents are wiped before the memory is
// given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ovra {

class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(const uint8_t* bytes, std::size_t length);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&&) = delete;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    const uint8_t* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return length_; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    std::size_t length_ = 0;
};

// Overwrites memory with zeros in a way the compiler may not remove.
void wipe_memory(void* memory, std::size_t length) noexcept;

}  // namespace ovra
