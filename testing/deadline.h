// Waits that a fault could make endless (a lost wake-up, a time limit that
// is ignored), bounded by the test itself: the fault fails the test at once
// with a message that names what did not happen, instead of running into
// ctest's time limit with no word on what broke.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

namespace ovra::support {

// The result of `pending` once it is ready, if that is within `limit`.
// Otherwise the test fails with "<what> did not happen within N ms" and the
// program ends at once with status 1: the waiting call still uses the
// test's objects, so it can be neither abandoned nor waited for.
template <typename T>
T get_within(std::future<T>& pending, std::chrono::milliseconds limit, const char* what) {
    if (pending.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not happen within " << limit.count() << " ms";
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return pending.get();
}

// Runs `call` on a thread of its own and returns its result, as get_within.
template <typename Call>
auto returns_within(std::chrono::milliseconds limit, const char* what, Call&& call) {
    auto pending = std::async(std::launch::async, std::forward<Call>(call));
    return get_within(pending, limit, what);
}

}  // namespace ovra::support
