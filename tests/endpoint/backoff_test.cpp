// Reconnect delays: the jitter generator, the jittered wait, and the growth
// and reset of the delay. The interruptible wait is the stop signal's
// (tests/common/stop_signal_test.cpp).
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "endpoint/backoff.h"

namespace {

using ovra::BackoffSchedule;
using ovra::jittered_delay;
using ovra::next_park_miller;

constexpr uint32_t kModulus = 2147483647u;  // 2^31 - 1

TEST(ParkMiller, StepsWorkedOutByHand) {
    // 1 * 48271 needs no reduction.
    EXPECT_EQ(next_park_miller(1), 48271u);
    // 48271^2 = 2330089441 = 2147483647 + 182605794.
    EXPECT_EQ(next_park_miller(48271), 182605794u);
    // 2^31 - 2 is -1 modulo 2^31 - 1, so the step gives -48271 = 2^31 - 1 - 48271.
    EXPECT_EQ(next_park_miller(kModulus - 1), kModulus - 48271u);
    // 44488 * 48271 = 2147480248 stays just below the modulus; 44489 * 48271
    // = 2147528519 passes it by 44872.
    EXPECT_EQ(next_park_miller(44488), 2147480248u);
    EXPECT_EQ(next_park_miller(44489), 44872u);
}

TEST(ParkMiller, TenThousandthValueFromSeedOne) {
    // The check value that the C++ standard gives for this generator
    // (minstd_rand, multiplier 48271, seed 1).
    uint32_t state = 1;
    for (int i = 0; i < 10000; ++i) {
        state = next_park_miller(state);
        ASSERT_GE(state, 1u);
        ASSERT_LE(state, kModulus - 1);
    }
    EXPECT_EQ(state, 399268537u);
}

constexpr uint32_t kMaxDelayMs = 3000;

TEST(JitteredDelay, AdvancesTheSeedAndAddsItsRemainder) {
    struct Row {
        uint32_t base_ms;
        uint32_t expected_ms;  // with seed 1 -> 48271
    };
    const Row rows[] = {
        {100, 115},    // range 26: 48271 mod 26 = 15
        {4, 5},        // below 8 the range is 2: 48271 mod 2 = 1
        {7, 8},        // range 2
        {8, 9},        // range 3: 48271 mod 3 = 1
        {2900, 3000},  // 2900 + 48271 mod 726 = 3255, cut to the 3000 maximum
        {3000, 3000},  // at the maximum no jitter survives the cap
    };
    for (const Row& row : rows) {
        uint32_t seed = 1;
        EXPECT_EQ(jittered_delay(seed, row.base_ms, kMaxDelayMs), row.expected_ms) << "base " << row.base_ms;
        EXPECT_EQ(seed, 48271u);
    }
    // Waits in a row draw from the states in a row: 1 -> 48271 -> 182605794
    // (ParkMiller.StepsWorkedOutByHand), and 182605794 = 26 * 7023299 + 20.
    uint32_t seed = 1;
    EXPECT_EQ(jittered_delay(seed, 100, kMaxDelayMs), 115u);
    EXPECT_EQ(jittered_delay(seed, 100, kMaxDelayMs), 120u);
    EXPECT_EQ(seed, 182605794u);
}

TEST(JitteredDelay, StaysWithinAQuarterAndReachesBothEnds) {
    uint32_t seed = 1;
    std::set<uint32_t> seen;
    for (int i = 0; i < 5000; ++i) {
        const uint32_t wait = jittered_delay(seed, 100, kMaxDelayMs);
        ASSERT_GE(wait, 100u);
        ASSERT_LE(wait, 125u);
        seen.insert(wait);
    }
    EXPECT_EQ(seen.size(), 26u);  // every value of 100..125 occurs
}

std::vector<uint32_t> failures(BackoffSchedule& schedule, int count) {
    std::vector<uint32_t> bases;
    for (int i = 0; i < count; ++i) bases.push_back(schedule.after_failure());
    return bases;
}

TEST(BackoffSchedule, DoublesFromTheDefaultsUpToTheMaximum) {
    BackoffSchedule schedule(100, 3000);
    EXPECT_EQ(failures(schedule, 7), (std::vector<uint32_t>{100, 200, 400, 800, 1600, 3000, 3000}));
}

TEST(BackoffSchedule, GoesToTheMaximumOnceDoublingWouldPassHalfOfIt) {
    BackoffSchedule uneven(100, 1000);
    EXPECT_EQ(failures(uneven, 6), (std::vector<uint32_t>{100, 200, 400, 800, 1000, 1000}));
    BackoffSchedule flat(50, 50);
    EXPECT_EQ(failures(flat, 3), (std::vector<uint32_t>{50, 50, 50}));
}

TEST(BackoffSchedule, NeverOverflowsWithTheLargestMaximum) {
    BackoffSchedule schedule(1, 2147483647u);
    uint32_t previous = 0;
    uint32_t base = 0;
    for (int i = 0; i < 40; ++i) {
        base = schedule.after_failure();
        ASSERT_GE(base, previous);
        ASSERT_LE(base, 2147483647u);
        previous = base;
    }
    EXPECT_EQ(base, 2147483647u);
}

TEST(BackoffSchedule, StableConnectionRestartsFromTheInitialDelay) {
    BackoffSchedule schedule(100, 3000);
    failures(schedule, 3);  // 100, 200, 400
    EXPECT_EQ(schedule.after_stable_connection(), 100u);
    // Not doubled by the reset: the next failure waits the initial delay too.
    EXPECT_EQ(failures(schedule, 3), (std::vector<uint32_t>{100, 200, 400}));
}

}  // namespace
