// Command line of ovra_record: the options, then (or among them) the
// positional arguments of ovra_demo without print_every: TOKEN HOST PORT
// [PORT [PORT]], each normalised and checked by ovra_demo's rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovra::record {

struct RecordSettings {
    std::string output;             // the capture file, required
    uint64_t duration_seconds = 0;  // 0: until Ctrl+C (or a limit)
    uint64_t message_count = 0;     // over all endpoints; 0: no limit
    uint64_t max_bytes = 0;         // the file's size limit; 0: none
    std::string token;
    std::string host;
    std::vector<uint16_t> ports;  // one to three; endpoint ids 0, 1, 2 in this order
};

struct RecordOptions {
    enum Action { run, help, version, rejected } action = run;
    std::string error;  // for rejected
    RecordSettings settings;
    int token_argument = 0;  // the index of TOKEN in argv
};

RecordOptions parse_record_options(int argc, const char* const* argv);

// The --help text.
std::string record_usage_text(const std::string& program);

}  // namespace ovra::record
