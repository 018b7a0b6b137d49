// Command-line handling of ovra_demo: normalisation, the argument forms and
// the rejection rules of print_every and the ports, and the run-time variable.
// Nothing here calls the library, so every rule can be tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovra::demo {

// The usage text after the program name.
inline constexpr const char* kUsageArguments = " <token> <IPv4> <port1> [port2] [port3] [print_every]";

inline constexpr uint64_t kDefaultPrintEvery = 500;

// An argument as text with one pair of matching outer quotes (' or ") removed.
// A null argument is the empty text; a quote at one end only stays.
std::string unquote_argument(const char* argument);

struct DemoArguments {
    std::string token;
    std::string host;
    std::vector<uint16_t> ports;  // one to three, in argument order
    uint64_t print_every = kDefaultPrintEvery;
};

struct ParseResult {
    bool accepted = false;
    int exit_code = 0;        // 2 when rejected, 0 for --help
    std::string error_line;   // the line for standard error when rejected, with its LF
    std::string output_line;  // the line for standard output (the usage, for --help), with its LF
    DemoArguments arguments;
};

// Parses the whole command line (argc counts the program name). "--help" as
// the one argument is not a run: it asks for the usage line on standard
// output and exit code 0. Elsewhere "--help" is an ordinary argument.
ParseResult parse_command_line(int argc, const char* const* argv);

// print_every from its normalised text; false when it is rejected.
bool parse_print_every(const std::string& text, uint64_t& value);

// A port from its normalised text; false when it is rejected.
bool parse_port(const std::string& text, uint16_t& port);

// The run time in seconds from OVRA_DEMO_RUN_SECONDS, read as atoi reads a
// number (leading white space, an optional sign, digits up to the first other
// character; no digits give 0), saturating at the range of int. Null gives 0.
int parse_run_seconds(const char* text);

}  // namespace ovra::demo
