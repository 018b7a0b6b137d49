// Decimal text of the numbers in message texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/format_decimal.h"

namespace {

using ovra::format_decimal;

// The rows sit around changes in digit count (9 and 10, 99 and 100) and include zeros inside and
// at the end of a number, which must not be lost. The largest value needs ten digits.
TEST(FormatDecimal, Unsigned) {
    const struct {
        uint32_t value;
        const char* text;
    } rows[] = {
        {0u, "0"},
        {7u, "7"},
        {9u, "9"},
        {10u, "10"},
        {99u, "99"},
        {100u, "100"},
        {101u, "101"},
        {1000u, "1000"},
        {1009u, "1009"},
        {65535u, "65535"},
        {100000u, "100000"},
        {1234567890u, "1234567890"},
        {std::numeric_limits<uint32_t>::max(), "4294967295"},
    };
    for (const auto& row : rows) EXPECT_EQ(format_decimal(row.value), row.text) << row.text;
}

// The smallest value is the special one: its magnitude, 2147483648, does not fit in an int32_t, so
// negating it in that type would overflow. Zero must come out without a sign.
TEST(FormatDecimal, Signed) {
    const struct {
        int32_t value;
        const char* text;
    } rows[] = {
        {0, "0"},
        {5, "5"},
        {-1, "-1"},
        {-7, "-7"},
        {-10, "-10"},
        {10060, "10060"},
        {-100, "-100"},
        {std::numeric_limits<int32_t>::max(), "2147483647"},
        {std::numeric_limits<int32_t>::min(), "-2147483648"},
    };
    for (const auto& row : rows) EXPECT_EQ(format_decimal(row.value), row.text) << row.text;
}

}  // namespace
