// How long a thread that has run out of input keeps re-trying before it
// sleeps: while input comes in quick succession, a re-try that finds the
// next item at once spares a kernel wake-up per item. The network worker
// uses it before it polls its socket, the ring's consumer before it sleeps
// on the ring.
//
// The choice follows the gaps that the thread has just seen between running
// out and the next input: their running average, each gap capped at
// kLongestGapNs so that one long pause weighs no more than a slow stream.
// The thread re-tries for twice that average (plus a little) when it is at
// most kSpinGapLimitNs, at most kLongestSpinNs, and not at all otherwise; a
// sleep that runs out without input (an idle source) sets the average to
// the cap, so an idle or slow source never spins, and it takes a few short
// gaps in a row before it spins again.
//
// One thread at a time: the owner of the input.
#pragma once

#include <cstdint>

namespace ovra {

class GapSpin {
public:
    // Gaps up to this long make the thread re-try before it sleeps.
    static constexpr uint64_t kSpinGapLimitNs = 250000;
    // The longest re-trying after running out once.
    static constexpr uint64_t kLongestSpinNs = 300000;
    // A gap counts at most this much in the average.
    static constexpr uint64_t kLongestGapNs = 2 * kSpinGapLimitNs;
    static constexpr uint64_t kSlackNs = 20000;

    // Nanoseconds to keep re-trying after running out; 0 means sleep at
    // once.
    uint64_t budget_ns() const noexcept {
        if (average_gap_ns_ > kSpinGapLimitNs) return 0;
        const uint64_t budget = 2 * average_gap_ns_ + kSlackNs;
        return budget < kLongestSpinNs ? budget : kLongestSpinNs;
    }
    // Input came gap_ns after running out, by a re-try or after a sleep.
    void input_after(uint64_t gap_ns) noexcept {
        const uint64_t gap = gap_ns < kLongestGapNs ? gap_ns : kLongestGapNs;
        average_gap_ns_ = (3 * average_gap_ns_ + gap) / 4;
    }
    // A sleep ran out without input: the source is idle.
    void idle() noexcept { average_gap_ns_ = kLongestGapNs; }

private:
    // A new source starts as an idle one.
    uint64_t average_gap_ns_ = kLongestGapNs;
};

}  // namespace ovra
