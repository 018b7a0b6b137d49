// Helpers for driving a ring directly: a test thread plays the network worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "message_ring.h"
#include "unit_fixtures.h"

namespace ovra::test {

// A client with one endpoint whose ring the test drives; running is set as if
// the client had been started, but no thread of the library runs.
struct RingFixture {
    explicit RingFixture(uint32_t capacity, uint32_t policy = OVRA_QUEUE_FULL_BLOCK) {
        ConfigBuilder builder(1);
        builder.config.queue_capacity_messages = capacity;
        builder.config.queue_full_policy = policy;
        handle = create_client(builder.config);
        internals(handle).running.store(true);
    }
    EndpointChannel& endpoint() { return channel(handle); }
    Client& client() { return internals(handle); }
    void stop() {
        client().running.store(false);
        wake_ring_sleepers(endpoint());
    }
    ovra_client_stats stats() {
        ovra_client_stats s;
        ovra_client_stats_init(&s);
        ovra_client_get_stats(handle.get(), 0, &s);
        return s;
    }
    // Reserves and commits one message holding `value` (length bytes, at most 8 used).
    ReserveResult push(uint64_t value, uint32_t length = 8) {
        const Reservation r = reserve_slot(endpoint());
        if (r.result == ReserveResult::slot_ready) {
            std::memcpy(r.slot->payload, &value, length < 8 ? length : 8);
            commit_slot(endpoint(), r.slot, length);
        }
        return r.result;
    }
    ClientHandle handle;
};

// Fails the test binary if `done` is not set within the limit: turns a hang
// (a lost wake-up) into a failure instead of a stuck run.
class Watchdog {
public:
    Watchdog(const char* what, std::chrono::seconds limit)
        : thread_([this, what, limit] {
              const auto deadline = std::chrono::steady_clock::now() + limit;
              while (!done_.load()) {
                  if (std::chrono::steady_clock::now() > deadline) {
                      std::fprintf(stderr, "watchdog: %s did not finish in time\n", what);
                      std::fflush(stderr);
                      std::_Exit(3);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~Watchdog() {
        done_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

inline double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Generous bounds grow on slow machines.
inline double time_scale() {
    const char* text = std::getenv("OVRA_TEST_TIME_SCALE");
    const double scale = text != nullptr ? std::atof(text) : 1.0;
    return scale >= 1.0 ? scale : 1.0;
}

}  // namespace ovra::test
