// Owning, page-aligned array of trivially copyable elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "common/aligned_memory.h"

namespace ovra {

template <typename T>
class AlignedBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "AlignedBuffer holds plain data");

public:
    AlignedBuffer() = default;
    // count elements; the byte count saturates on overflow so that the
    // allocation fails instead of coming out too small.
    explicit AlignedBuffer(uint64_t count) : count_(count) {
        data_ = static_cast<T*>(allocate_aligned(byte_count(count), kPageBytes));
    }
    ~AlignedBuffer() { free_aligned(data_, kPageBytes); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    T* data() const noexcept { return data_; }
    uint64_t size() const noexcept { return count_; }
    T& operator[](uint64_t i) const noexcept { return data_[i]; }

    static std::size_t byte_count(uint64_t count) noexcept {
        const std::size_t max = std::numeric_limits<std::size_t>::max();
        if (count > max / sizeof(T)) return max;
        return static_cast<std::size_t>(count) * sizeof(T);
    }

private:
    T* data_ = nullptr;
    uint64_t count_ = 0;
};

}  // namespace ovra
