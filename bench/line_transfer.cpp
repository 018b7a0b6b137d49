// How long one cache line takes to go from one processor to another: two
// threads, pinned to the two processors named, hand a counter back and
// forth. On a virtual machine whose processors the host places on different
// core complexes from time to time, this says whether a pair is close now
// (tens of nanoseconds) or distant (well over a hundred), which decides the
// benchmark's single-endpoint rates at small payloads.
//
//   ovra_line_transfer CPU_A CPU_B [ROUND_TRIPS]
//
// Prints the mean one-way time in nanoseconds.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Written by both threads in turn: even values by the first, odd by the
// second; each waits for the other's value before it writes its own.
alignas(64) std::atomic<long> g_turn{0};

void hand_over(long first, long last) {
    for (long value = first; value < last; value += 2) {
        while (g_turn.load(std::memory_order_acquire) != value) {
        }
        g_turn.store(value + 1, std::memory_order_release);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CPU_A CPU_B [ROUND_TRIPS]\n", argv[0]);
        return 2;
    }
    const int first_cpu = std::atoi(argv[1]);
    const int second_cpu = std::atoi(argv[2]);
    const long round_trips = argc > 3 ? std::atol(argv[3]) : 50000;
    if (round_trips <= 0) return 2;
    const long last = 2 * round_trips;
    bool pinned = true;
    std::thread partner([&] {
        pinned = pin_to(second_cpu) && pinned;
        hand_over(1, last);
    });
    if (!pin_to(first_cpu)) pinned = false;
    const auto started = std::chrono::steady_clock::now();
    hand_over(0, last);
    while (g_turn.load(std::memory_order_acquire) != last) {
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    partner.join();
    if (!pinned) {
        std::fprintf(stderr, "cannot run on processors %d and %d\n", first_cpu, second_cpu);
        return 1;
    }
    const double ns = std::chrono::duration<double, std::nano>(elapsed).count();
    std::printf("%.1f\n", ns / static_cast<double>(last));
    return 0;
}
