// The readers' turn lock on its own: one holder at a time whichever way the
// turn is taken, and a bounded wait that gives up without the turn.
#include "common/turn_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "testing/test_time.h"

namespace {

using ovra::TurnLock;
using ovra::support::Clock;
using ovra::support::elapsed_since;
using ovra::support::kTimerSlack;
using ovra::support::scaled;

// Threads take the turn untimed, with a short limit and without waiting,
// and each holder checks that it is alone; every turn taken is counted
// once. The thread sanitizer run also checks that the turn orders the
// holders' plain accesses.
TEST(TurnLock, OneHolderAtATimeWhateverTheWayIn) {
    TurnLock turn;
    std::atomic<int> holders{0};
    uint64_t taken_under_lock = 0;  // plain: only a holder touches it
    std::atomic<uint64_t> taken{0};
    constexpr int kRounds = 20000;
    auto worker = [&](int way) {
        for (int i = 0; i < kRounds; ++i) {
            bool got = true;
            if (way == 0) {
                turn.lock();
            } else if (way == 1) {
                got = turn.try_lock_for(1);
            } else {
                got = turn.try_lock();
            }
            if (!got) continue;
            EXPECT_EQ(holders.fetch_add(1), 0);
            ++taken_under_lock;
            holders.fetch_sub(1);
            turn.unlock();
            taken.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (int way = 0; way < 3; ++way) {
        threads.emplace_back(worker, way);
        threads.emplace_back(worker, way);
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(taken_under_lock, taken.load());
    EXPECT_GE(taken.load(), 2u * kRounds) << "the untimed takers always get the turn";
}

// Behind a holder: 0 gives up at once, a limit after about that long; an
// untimed taker gets the turn as soon as it is given back.
TEST(TurnLock, ABoundedWaitGivesUpAndAnUntimedOneGetsTheTurn) {
    TurnLock turn;
    turn.lock();
    for (const uint32_t limit_ms : {0u, 50u, 200u}) {
        const auto began = Clock::now();
        auto waiter =
            std::async(std::launch::async, [&turn, limit_ms] { return turn.try_lock_for(limit_ms); });
        ASSERT_EQ(waiter.wait_for(scaled(std::chrono::milliseconds(3000))), std::future_status::ready);
        EXPECT_FALSE(waiter.get()) << limit_ms;
        EXPECT_GE(elapsed_since(began), std::chrono::milliseconds(limit_ms) - kTimerSlack);
    }
    auto untimed = std::async(std::launch::async, [&turn] {
        turn.lock();
        turn.unlock();
        return true;
    });
    EXPECT_EQ(untimed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    turn.unlock();
    ASSERT_EQ(untimed.wait_for(scaled(std::chrono::milliseconds(3000))), std::future_status::ready);
    EXPECT_TRUE(untimed.get());
    EXPECT_TRUE(turn.try_lock());
    turn.unlock();
}

}  // namespace
