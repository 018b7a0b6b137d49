/*
 * Records console stop events in an atomic flag for polling.
 */
#include <windows.h>

#include <atomic>

#include "sample_server/stop_signal.h"

namespace ovra::sample {

namespace {

std::atomic<bool> stop_flag{false};

// Windows calls this on a separate thread, so the flag is atomic.
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        stop_flag.store(true);
        return TRUE;
    }
    // FALSE passes other events to the next handler.
    return FALSE;
}

}  // namespace

void install_stop_handler() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() {
    return stop_flag.load();
}

}  // namespace ovra::sample
