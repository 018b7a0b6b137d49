// One run of ovra_demo against a server: create and start a polling client,
// one reader thread per endpoint, the wait for the end of the run, the stop,
// the statistics lines and the exit code.
#pragma once

#include "demo/demo_arguments.h"

namespace ovra::demo {

// Runs the client described by arguments; returns the exit code (0 or 1).
int run_session(const DemoArguments& arguments);

}  // namespace ovra::demo
