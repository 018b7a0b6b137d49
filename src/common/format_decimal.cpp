/*
 * Turns 32-bit numbers into decimal text by filling a small stack buffer from its end backwards,
 * so the digits need no reversing and no length is computed beforehand.
 */
#include "common/format_decimal.h"

namespace ovra {
namespace {

// The text of n starts at offset 2n: 42 is at 84.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of value ending just before `end`, two at a time from the
// lowest end; returns the first digit's position.
char* write_digits(uint32_t value, char* end) {
    // For 12345 this writes 45, then 23, then the single digit 1.
    char* p = end;
    while (value >= 100) {
        const uint32_t pair = (value % 100) * 2;
        value /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    }
    if (value >= 10) {
        const uint32_t pair = value * 2;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return p;
}

}  // namespace

std::string format_decimal(uint32_t value) {
    // Exactly fits 4294967295, without a NUL.
    char buffer[10];
    char* end = buffer + sizeof(buffer);
    char* begin = write_digits(value, end);
    return std::string(begin, end);
}

std::string format_decimal(int32_t value) {
    // Ten digits and a sign.
    char buffer[11];
    char* end = buffer + sizeof(buffer);
    // Negating as unsigned avoids signed overflow: -2147483648 gives 2147483648.
    const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    char* begin = write_digits(magnitude, end);
    if (value < 0) *--begin = '-';
    return std::string(begin, end);
}

}  // namespace ovra
