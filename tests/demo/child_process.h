// Runs a program as a child process with its standard streams on pipes, for
// the tests that check what ovra_demo writes and returns. child_process_posix.cpp
// and child_process_windows.cpp each implement it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ovra::demo_test {

struct ChildOptions {
    std::vector<std::pair<std::string, std::string>> set_environment;  // name, value
    std::vector<std::string> unset_environment;
    std::string standard_input;  // written to the child, then its input is closed
    int timeout_ms = 60000;      // the child is killed after this long
    // When not empty, the input stays open after standard_input until the
    // child's standard output so far contains every one of these texts, or
    // for at most input_hold_ms: a test of what the child writes while it
    // still runs.
    std::vector<std::string> hold_input_until_output;
    int input_hold_ms = 0;
};

struct ChildResult {
    bool started = false;    // false: the program could not be run (see error)
    bool timed_out = false;  // killed after options.timeout_ms
    int exit_code = -1;
    std::string standard_output;
    std::string standard_error;
    std::string error;
    // Every text of hold_input_until_output was seen before the input was
    // closed.
    bool held_output_seen = false;
};

// True when text contains every one of parts.
inline bool contains_all(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        if (text.find(part) == std::string::npos) return false;
    }
    return true;
}

// The path of a program built by this build, in the form the platform's
// process calls take (under Wine, a Unix path becomes a Z: path).
std::string native_program_path(const std::string& build_path);

// Runs program with arguments; program is also argument 0.
ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const ChildOptions& options);

}  // namespace ovra::demo_test
