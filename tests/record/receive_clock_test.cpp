// The recorder's receive clock: the counter's scaling (exact where a plain
// 64-bit product overflows, as it does after long runs), the anchor
// arithmetic, and real readings against system_clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "record/receive_clock.h"

namespace {

using ovra::record::CounterScale;
using ovra::record::ReceiveClock;
using ovra::record::scale_ticks;
using ovra::record::system_unix_ns;

constexpr uint64_t kSecondNs = 1'000'000'000;

TEST(ReceiveClock, ScalingIsExactWhereTheProductPasses64Bits) {
    struct Case {
        const char* what;
        uint64_t ticks;
        uint64_t multiplier;
        uint64_t expected;
    };
    // 3 GHz: 2^32 / 3 nanoseconds per tick, truncated.
    const uint64_t third = (uint64_t{1} << 32) / 3;
    const Case cases[] = {
        {"nothing", 0, third, 0},
        {"one tick at 1 GHz", 1, uint64_t{1} << 32, 1},
        {"3e9 ticks at 3 GHz, one second", 3'000'000'000, third, 999'999'999},
        // 2^40 ticks × 2^31 is 2^71: a plain product loses the top bits.
        {"2^40 ticks at half a nanosecond", uint64_t{1} << 40, uint64_t{1} << 31, uint64_t{1} << 39},
        // Ten years at 3 GHz (9.5e17 ticks).
        {"ten years at 3 GHz", 946'080'000'000'000'000, third, 315'359'999'926'574'528},
        {"all ones at 1 GHz", UINT64_MAX, uint64_t{1} << 32, UINT64_MAX},
        {"high and low halves both set", 0x0123'4567'89ABull, 0x1'8000'0001ull, 0x1B4'E81B'4FA3ull},
    };
    for (const Case& c : cases) {
#if defined(__SIZEOF_INT128__)
        // The exact product where the compiler has one.
        __extension__ using Wide = unsigned __int128;
        const auto exact = static_cast<uint64_t>((static_cast<Wide>(c.ticks) * c.multiplier) >> 32);
        EXPECT_EQ(exact, c.expected) << c.what << " (the table itself)";
#endif
        EXPECT_EQ(scale_ticks(c.ticks, c.multiplier), c.expected) << c.what;
    }
}

TEST(ReceiveClock, ScaleFromACalibration) {
    // 3e7 ticks in 10 ms: 3 GHz, re-anchored every 10 ms of ticks.
    const CounterScale scale = CounterScale::from(30'000'000, 10'000'000);
    EXPECT_EQ(scale.anchor_ticks, 30'000'000u);
    const uint64_t second = scale_ticks(3'000'000'000, scale.multiplier);
    EXPECT_NEAR(static_cast<double>(second), 1e9, 1.0);
    // An hour's ticks are off by the truncation's error only (below 1 ppm).
    const uint64_t hour = scale_ticks(3'000'000'000ull * 3600, scale.multiplier);
    EXPECT_NEAR(static_cast<double>(hour), 3600e9, 3600e9 * 1e-6);
    // Nothing to scale by: no counter.
    EXPECT_EQ(CounterScale::from(0, 10'000'000).multiplier, 0u);
    EXPECT_EQ(CounterScale::from(30'000'000, 0).multiplier, 0u);
}

TEST(ReceiveClock, AnchorsNeverGoBackExceptForAWallClockStep) {
    ReceiveClock clock(CounterScale::from(20'000'000, 10'000'000));  // 2 GHz, exact in 32.32
    const uint64_t start = 1'700'000'000 * kSecondNs;
    EXPECT_EQ(clock.anchor(1'000'000, start), start);
    EXPECT_EQ(clock.at(1'000'000 + 2'000), start + 1'000);
    EXPECT_EQ(clock.at(1'000'000 + 20'000'000), start + 10'000'000);
    // The next anchor is 2 us behind what the counter gave: readings hold
    // at the last until the counter passes it.
    EXPECT_EQ(clock.anchor(21'000'000, start + 10'000'000 - 2'000), start + 10'000'000);
    EXPECT_EQ(clock.at(21'000'000 + 2'000), start + 10'000'000);
    EXPECT_EQ(clock.at(21'000'000 + 6'000), start + 10'000'000 + 1'000);
    // The wall clock stepped back a minute: followed, and on from there.
    const uint64_t stepped = start - 60 * kSecondNs;
    EXPECT_EQ(clock.anchor(41'000'000, stepped), stepped);
    EXPECT_EQ(clock.at(41'000'000 + 2'000), stepped + 1'000);
}

// Readings on this machine, with its counter where it has one and with
// system_clock alone: never backwards, and within a generous bound of
// system_clock's readings around them, over several re-anchorings.
TEST(ReceiveClock, ReadingsFollowTheWallClock) {
    const CounterScale calibrated = CounterScale::calibrate();
    for (const CounterScale& scale : {calibrated, CounterScale{}}) {
        SCOPED_TRACE(scale.multiplier != 0 ? "the counter" : "system_clock");
        ReceiveClock clock(scale);
        constexpr uint64_t kBoundNs = 50'000'000;
        uint64_t last = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
        uint64_t readings = 0;
        while (std::chrono::steady_clock::now() < end) {
            const uint64_t before = system_unix_ns();
            uint64_t reading = 0;
            for (int i = 0; i < 1000; ++i) {
                reading = clock.now_ns();
                ASSERT_GE(reading, last) << "reading " << readings;
                last = reading;
                ++readings;
            }
            const uint64_t after = system_unix_ns();
            ASSERT_GE(reading + kBoundNs, before);
            ASSERT_LE(reading, after + kBoundNs);
            if (readings % 50'000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
}

}  // namespace
