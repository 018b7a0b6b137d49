// Command line of ovra_sample_server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovra::sample {

// Sentinel of ServerSettings::token_bytes: the length is not known beforehand.
inline constexpr int64_t kUnknownTokenBytes = -1;

struct ServerSettings {
    std::string address = "127.0.0.1";         // dotted IPv4 only: no name is ever looked up
    std::vector<uint16_t> ports;               // one to three; 0 takes any free port
    uint32_t message_bytes = 64;               // payload size, 0 to 1000
    uint32_t messages_per_second = 100;        // on each connection; 0 sends as fast as possible
    uint64_t message_count = 0;                // per connection, then held open idle; 0 for no limit
    uint32_t duration_seconds = 0;             // 0 runs until Ctrl+C
    int64_t token_bytes = kUnknownTokenBytes;  // expected token length, if known
    uint32_t token_wait_ms = 200;              // pause after the last token byte that ends the token
    std::string ready_file;                    // receives the bound ports once all listen
    bool quiet = false;                        // no per-connection lines
    std::string replay_file;                   // a recording to serve instead of numbered messages
    double replay_speed = 1.0;                 // of the recorded pace; 0 as fast as the client reads
};

struct OptionsResult {
    enum Action { run, help, version, rejected } action = run;
    std::string error;  // what was wrong, for action rejected
    ServerSettings settings;
};

OptionsResult parse_server_options(int argc, const char* const* argv);

// The --help text.
std::string usage_text(const std::string& program);

// The --version line: the program and the release of ovra_tcp_client it
// belongs to, with its LF.
std::string version_text(const std::string& program);

}  // namespace ovra::sample
