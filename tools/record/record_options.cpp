/*
 * Turns argv into a RecordOptions value whose action tells the caller what to do next; nothing
 * here prints or exits. parse_record_options makes one pass that stores option values and sets the
 * remaining arguments aside, then gives those their meaning by position, so options may stand
 * before, between or after them. The first fault ends parsing through rejected(). The usage text
 * is built separately and its wording has to be kept in step with the parser by hand.
 */
#include "record/record_options.h"

#include "demo/demo_arguments.h"

namespace ovra::record {

namespace {

// Plain decimal digits only.
bool parse_count(const std::string& text, uint64_t& value) {
    // Nineteen digits reach at most 9999999999999999999, below the uint64_t limit of
    // 18446744073709551615, so the loop cannot wrap and needs no overflow check. Leading zeros
    // count towards the 19.
    if (text.empty() || text.size() > 19) return false;
    uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + static_cast<uint64_t>(c - '0');
    }
    // Written only on success; after a false return the caller's variable is unchanged.
    value = result;
    return true;
}

// Starts from a fresh RecordOptions, so settings read before the fault are not handed back.
RecordOptions rejected(const std::string& error) {
    RecordOptions result;
    result.action = RecordOptions::rejected;
    result.error = error;
    return result;
}

}  // namespace

RecordOptions parse_record_options(int argc, const char* const* argv) {
    RecordOptions result;
    RecordSettings& settings = result.settings;
    std::vector<const char*> positional;
    std::vector<int> positional_index;
    for (int i = 1; i < argc; ++i) {
        // A null entry reads as an empty string and ends up among the positional arguments.
        const std::string argument = argv[i] == nullptr ? "" : argv[i];
        // Returns at once, so the order on the line matters: "--help --bogus" shows the help,
        // "--bogus --help" is rejected.
        if (argument == "--help" || argument == "-h") {
            result.action = RecordOptions::help;
            return result;
        }
        if (argument == "--version") {
            result.action = RecordOptions::version;
            return result;
        }
        const std::string::size_type equals = argument.find('=');
        // "--count=5" gives the name "--count"; without '=' the position is npos and substr keeps
        // the whole argument. An argument that does not begin with "--" is not split, so a token
        // may contain '='.
        const std::string name = argument.compare(0, 2, "--") == 0 ? argument.substr(0, equals) : argument;
        if (name == "--output" || name == "--duration" || name == "--count" || name == "--max-bytes") {
            std::string value;
            if (equals != std::string::npos) {
                value = argument.substr(equals + 1);
            } else if (i + 1 < argc && argv[i + 1] != nullptr) {
                // The next argument is taken whatever it looks like: "--output --count" names a
                // file "--count". The increment keeps the loop from reading it again.
                value = argv[++i];
            } else {
                return rejected(name + " needs a value");
            }
            if (name == "--output") {
                if (value.empty()) return rejected("--output needs a file name");
                settings.output = value;
                continue;
            }
            // An explicit 0 equals the default, no limit. When an option is repeated, the last
            // value stays.
            uint64_t number = 0;
            if (!parse_count(value, number))
                return rejected(name + " expects a whole number, not '" + value + "'");
            (name == "--duration" ? settings.duration_seconds
             : name == "--count"  ? settings.message_count
                                  : settings.max_bytes) = number;
            continue;
        }
        // Only a double dash marks an option here: "-x" goes on as a positional argument, while a
        // bare "--" is rejected.
        if (argument.size() > 1 && argument[0] == '-' && argument[1] == '-')
            return rejected("unknown option '" + argument + "'");
        positional.push_back(argv[i]);
        positional_index.push_back(i);
    }
    // Must precede the indexing below, which relies on a token, a host and at least one port. The
    // upper bound of 5 keeps the ports within Recorder::kMaxEndpoints.
    if (positional.size() < 3 || positional.size() > 5)
        return rejected("give TOKEN HOST and one to three ports");
    if (settings.output.empty()) return rejected("--output FILE is required");
    settings.token = demo::unquote_argument(positional[0]);
    // The position in argv, not among the positionals: for "ovra_record --output f TOKEN HOST
    // 9000" it is 3.
    result.token_argument = positional_index[0];
    settings.host = demo::unquote_argument(positional[1]);
    for (std::size_t i = 2; i < positional.size(); ++i) {
        uint16_t port = 0;
        if (!demo::parse_port(demo::unquote_argument(positional[i]), port))
            return rejected(std::string("Invalid port: ") + (positional[i] == nullptr ? "" : positional[i]));
        settings.ports.push_back(port);
    }
    return result;
}

std::string record_usage_text(const std::string& program) {
    return "Usage: " + program +
           " --output FILE [--duration SECONDS] [--count N] [--max-bytes N]\n"
           "       TOKEN HOST PORT [PORT [PORT]]\n"
           "\n"
           "Records every message that a server sends to an ovra_tcp_client host into a\n"
           "pcapng capture, which Wireshark, tshark and tcpdump read and\n"
           "ovra_sample_server --replay serves again. TOKEN, HOST and the ports are\n"
           "ovra_demo's: one endpoint per port, with ids 0, 1, 2 in port order. The token\n"
           "is sent to the server only; the capture never holds it.\n"
           "\n"
           "Each message becomes one packet of its endpoint's interface (named\n"
           "\"endpoint <id>\"): an IPv4/TCP segment from the server's address and port\n"
           "carrying the frame (4-byte little-endian length and payload), with the time\n"
           "it was received in nanoseconds.\n"
           "\n"
           "Options:\n"
           "  --output FILE        the capture to write (replaced if it exists)\n"
           "  --duration SECONDS   stop after this many seconds (default: no limit)\n"
           "  --count N            stop after N messages over all endpoints (default: no\n"
           "                       limit)\n"
           "  --max-bytes N        stop before the file would grow beyond N bytes\n"
           "                       (default: no limit)\n"
           "  --help               show this text\n"
           "  --version            show the version of ovra_tcp_client and exit\n"
           "\n"
           "Ctrl+C (or SIGTERM) ends the recording with a complete file. At the end one\n"
           "line per endpoint gives its messages and statistics.\n"
           "\n"
           "Exit codes: 0 after a recording, 1 when the client or the file failed, 2 for\n"
           "a bad argument.\n";
}

}  // namespace ovra::record
