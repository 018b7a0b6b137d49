// What the process tests of ovra_demo share: where the program is, the time
// scale of slow machines, and running the program with its output captured.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "testing/test_time.h"

namespace ovra::demo_test {

// OVRA_TEST_TIME_SCALE (at least 1): how much slower this machine or run is.
using ovra::support::time_scale;

inline std::string demo_program() {
    return native_program_path(OVRA_DEMO_PROGRAM);
}

// Runs ovra_demo with arguments. Without run_seconds (0) OVRA_DEMO_RUN_SECONDS
// is removed from its environment; otherwise it is set to that text.
inline ChildResult run_demo(const std::vector<std::string>& arguments, const std::string& run_seconds = "",
                            const std::string& standard_input = "") {
    ChildOptions options;
    if (run_seconds.empty()) {
        options.unset_environment.push_back("OVRA_DEMO_RUN_SECONDS");
    } else {
        options.set_environment.emplace_back("OVRA_DEMO_RUN_SECONDS", run_seconds);
    }
    options.standard_input = standard_input;
    options.timeout_ms = static_cast<int>(std::lround(120000 * time_scale()));
    return run_child(demo_program(), arguments, options);
}

// Runs ovra_demo loaded with the recording stand-in of the library, which
// appends the name of every library function called to log_path.
inline ChildResult run_demo_with_recorder(const std::vector<std::string>& arguments,
                                          const std::string& log_path) {
    ChildOptions options;
    options.unset_environment.push_back("OVRA_DEMO_RUN_SECONDS");
    options.set_environment.emplace_back("OVRA_RECORDING_LIBRARY_LOG", log_path);
#if !defined(_WIN32)
    // On Windows the program's copy lies beside the stand-in DLL instead.
    const char* search_path = std::getenv("LD_LIBRARY_PATH");
    std::string path = OVRA_RECORDING_LIBRARY_DIR;
    if (search_path != nullptr && *search_path != '\0') path += std::string(":") + search_path;
    options.set_environment.emplace_back("LD_LIBRARY_PATH", path);
#endif
    options.timeout_ms = static_cast<int>(std::lround(120000 * time_scale()));
    return run_child(native_program_path(OVRA_RECORDING_DEMO_PROGRAM), arguments, options);
}

}  // namespace ovra::demo_test
