// Ending the sample server from the console: Ctrl+C (and SIGTERM on POSIX
// systems) sets a flag that the main thread polls.
#pragma once

namespace ovra::sample {

// Installs the handler; call once, from the main thread.
void install_stop_handler();

// True once Ctrl+C (or SIGTERM) has arrived.
bool stop_requested();

}  // namespace ovra::sample
