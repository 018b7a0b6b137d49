// The message copy of a polling read: exactly the payload's bytes, at every
// length on both sides of each of its size steps, and nothing past them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/short_copy.h"

namespace {

TEST(ShortCopy, CopiesEveryLengthExactlyAndWritesNothingPastIt) {
    constexpr uint32_t kGuardBytes = 64;
    std::vector<uint8_t> source(1020);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint32_t length = 0; length <= 80; ++length) {
        // The destination at every offset within a line, as a host's buffer may be.
        for (uint32_t offset = 0; offset < 16; ++offset) {
            std::vector<uint8_t> target(offset + length + kGuardBytes, 0xEE);
            ovra::copy_message_bytes(target.data() + offset, source.data() + 4, length);
            for (uint32_t i = 0; i < offset; ++i) ASSERT_EQ(target[i], 0xEE) << "before, length " << length;
            for (uint32_t i = 0; i < length; ++i)
                ASSERT_EQ(target[offset + i], source[4 + i]) << "byte " << i << " of " << length;
            for (uint32_t i = offset + length; i < target.size(); ++i)
                ASSERT_EQ(target[i], 0xEE) << "past the end, length " << length;
        }
    }
}

}  // namespace
