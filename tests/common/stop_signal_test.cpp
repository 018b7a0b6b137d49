// The running flag with its interruptible wait, on its own.
#include "common/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "testing/deadline.h"
#include "testing/test_time.h"

namespace {

using ovra::StopSignal;
using ovra::support::Clock;
using ovra::support::elapsed_since;
using ovra::support::scaled;

TEST(StopSignal, SleepEndsAtOnceWhenClearAndAfterTheWaitWhenSet) {
    StopSignal signal;
    EXPECT_FALSE(signal.is_set());
    const auto stopped_start = Clock::now();
    EXPECT_FALSE(signal.wait_for_backoff(60000));
    EXPECT_LT(elapsed_since(stopped_start), scaled(std::chrono::seconds(5)));

    signal.set();
    EXPECT_TRUE(signal.is_set());
    EXPECT_TRUE(signal.wait_for_backoff(0));
    const auto running_start = Clock::now();
    EXPECT_TRUE(signal.wait_for_backoff(30));
    EXPECT_GE(elapsed_since(running_start), std::chrono::milliseconds(30) - ovra::support::kTimerSlack);
    signal.clear();
    EXPECT_FALSE(signal.is_set());
}

// The stop's order: clear, then wake. A sleeper of a minute ends promptly
// and reports the stop; a wake without a clear leaves it sleeping.
TEST(StopSignal, ClearThenWakeEndsALongSleep) {
    StopSignal signal;
    signal.set();
    auto sleeper = std::async(std::launch::async, [&signal] { return signal.wait_for_backoff(60000); });
    signal.wake_sleepers();
    EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "woken with the flag still set, it sleeps on";
    const auto stopped_at = Clock::now();
    signal.clear();
    signal.wake_sleepers();
    EXPECT_FALSE(ovra::support::get_within(sleeper, scaled(std::chrono::seconds(5)),
                                           "the clear and wake ending the minute-long sleep"));
    EXPECT_LT(elapsed_since(stopped_at), scaled(std::chrono::seconds(2)));
}

}  // namespace
