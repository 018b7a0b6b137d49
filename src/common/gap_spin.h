// How long the network worker keeps re-trying its receive once the socket
// has run dry, before it sleeps in poll: while frames come back to back, a
// receive that finds the next chunk at once spares the host a kernel
// wake-up of the worker per message.
//
// The choice follows the gaps that the worker has just seen between the
// socket running dry and the next bytes: their running average, each gap
// capped at kLongestGapNs so that one long pause weighs no more than a
// slow stream. The worker re-tries for twice that average (plus a little)
// when it is at most kSpinGapLimitNs, at most kLongestSpinNs, and not at all
// otherwise; a poll that runs out without bytes (an idle connection) sets
// the average to the cap, so an idle or slow connection never spins, and it
// takes a few short gaps in a row before a connection spins again.
//
// Network worker only; one per connection.
#pragma once

#include <cstdint>

namespace ovra {

class ReceiveSpin {
public:
    // Gaps up to this long make the worker re-try before it polls.
    static constexpr uint64_t kSpinGapLimitNs = 250000;
    // The longest re-trying after one run-dry.
    static constexpr uint64_t kLongestSpinNs = 300000;
    // A gap counts at most this much in the average.
    static constexpr uint64_t kLongestGapNs = 2 * kSpinGapLimitNs;
    static constexpr uint64_t kSlackNs = 20000;

    // Nanoseconds to keep re-trying the receive after the socket ran dry; 0
    // means poll at once.
    uint64_t budget_ns() const noexcept {
        if (average_gap_ns_ > kSpinGapLimitNs) return 0;
        const uint64_t budget = 2 * average_gap_ns_ + kSlackNs;
        return budget < kLongestSpinNs ? budget : kLongestSpinNs;
    }
    // Bytes came gap_ns after the socket ran dry, by a re-try or after a
    // poll.
    void bytes_after(uint64_t gap_ns) noexcept {
        const uint64_t gap = gap_ns < kLongestGapNs ? gap_ns : kLongestGapNs;
        average_gap_ns_ = (3 * average_gap_ns_ + gap) / 4;
    }
    // A poll ran out without bytes: the connection is idle.
    void idle() noexcept { average_gap_ns_ = kLongestGapNs; }

private:
    // A new connection starts as an idle one.
    uint64_t average_gap_ns_ = kLongestGapNs;
};

}  // namespace ovra
