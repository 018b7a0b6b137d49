/*
 * Turns SIGINT and SIGTERM into one atomic flag that stop_requested() reads.
 */
#include <signal.h>

#include <atomic>

#include "sample_server/stop_signal.h"

namespace ovra::sample {

namespace {

std::atomic<bool> stop_flag{false};

extern "C" void on_stop_signal(int) {
    stop_flag.store(true);
}

}  // namespace

void install_stop_handler() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, writing to a closed connection fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() {
    return stop_flag.load();
}

}  // namespace ovra::sample
