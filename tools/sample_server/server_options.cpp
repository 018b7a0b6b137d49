/*
 * Turns the command line into an OptionsResult and supplies the help and version texts. Parser
 * walks the arguments once: run() passes each to handle(), which stores a setting, or ends the
 * walk by returning false for help, version or an error. Rules that span several options wait
 * until the walk is over, because options may come in any order. Nothing is printed here; the
 * caller acts on the result's action and error.
 */
#include "sample_server/server_options.h"

#include "ovra_tcp_client_version.h"
#include "sample_server/frame_writer.h"
#include "sample_server/server_socket.h"

namespace ovra::sample {

namespace {

// Plain decimal digits only, at most max.
bool parse_number(const std::string& text, uint64_t max, uint64_t& value) {
    // UINT64_MAX has 20 digits, so longer text cannot fit. Leading zeros count towards the 20.
    if (text.empty() || text.size() > 20) return false;
    uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests the limit before multiplying, so result cannot overflow even when max is
        // UINT64_MAX. With max 65535 and text 65536, result is 6553 and digit 6: (65535 - 6) / 10
        // is 6552, so the text is refused. max must be at least 9, or max - digit could wrap.
        if (result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    // Written only on success; a refused text leaves the caller's value as it was.
    value = result;
    return true;
}

// Serves one parse: result_ collects the settings as the arguments are read, and index_ is shared
// between run() and value_of(), which moves it past a value it consumes.
class Parser {
public:
    Parser(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

    OptionsResult run() {
        for (index_ = 1; index_ < argc_; ++index_) {
            const std::string argument = argv_[index_] == nullptr ? "" : argv_[index_];
            // The first argument that ends the walk decides the outcome: a bad option before
            // --help is reported as an error, while one after it is not looked at.
            if (!handle(argument)) return result_;
        }
        // The port checks wait until here because --replay, which makes ports optional, may follow
        // them.
        if (result_.action == OptionsResult::run) check_ports();
        return result_;
    }

private:
    // Returns false so that a caller can record the error and end the walk in one return
    // statement.
    bool fail(const std::string& message) {
        result_.action = OptionsResult::rejected;
        result_.error = message;
        return false;
    }

    // The value of the option at index_, from "--name=value" or the next argument.
    bool value_of(const std::string& argument, const std::string& name, std::string& value) {
        // The comparison includes the equals sign. A form such as --ready-file= yields an empty
        // value, which each caller has to judge for itself.
        if (argument.size() > name.size() && argument.compare(0, name.size() + 1, name + "=") == 0) {
            value = argument.substr(name.size() + 1);
            return true;
        }
        // The next argument is taken whatever it looks like, so in --ready-file --quiet the path
        // becomes --quiet.
        if (index_ + 1 >= argc_ || argv_[index_ + 1] == nullptr) return fail(name + " needs a value");
        // Advancing index_ keeps run() from reading the value again as an argument of its own.
        value = argv_[++index_];
        return true;
    }

    // The limit passed as max also appears in the error message. Callers that narrow the result
    // afterwards rely on max fitting the smaller type.
    bool number_option(const std::string& argument, const std::string& name, uint64_t max, uint64_t& value) {
        std::string text;
        if (!value_of(argument, name, text)) return false;
        if (!parse_number(text, max, value)) {
            return fail(name + " expects a whole number from 0 to " + std::to_string(max) + ", not '" + text +
                        "'");
        }
        return true;
    }

    // Serves both --port and bare arguments, so the limit of three covers the two forms together.
    // The order of the calls is the order of the ports.
    bool add_port(const std::string& text) {
        uint64_t port = 0;
        if (!parse_number(text, 65535, port))
            return fail("a port is a number from 0 to 65535, not '" + text + "'");
        if (result_.settings.ports.size() == 3) return fail("at most three ports");
        result_.settings.ports.push_back(static_cast<uint16_t>(port));
        return true;
    }

    // Requires the whole name or the name followed by an equals sign, so --portable is not taken
    // for --port.
    static bool is(const std::string& argument, const std::string& name) {
        return argument == name || argument.compare(0, name.size() + 1, name + "=") == 0;
    }

    // Returns true to go on to the next argument and false to end the walk, which is not always an
    // error: --help and --version end it too, with their own action.
    bool handle(const std::string& argument) {
        ServerSettings& settings = result_.settings;
        uint64_t value = 0;
        std::string text;
        if (argument == "--help" || argument == "-h") {
            result_.action = OptionsResult::help;
            return false;
        }
        if (argument == "--version") {
            result_.action = OptionsResult::version;
            return false;
        }
        if (argument == "--quiet") {
            settings.quiet = true;
            return true;
        }
        if (is(argument, "--address")) {
            if (!value_of(argument, "--address", text)) return false;
            if (!is_ipv4_address(text))
                return fail("--address expects dotted IPv4 text such as 127.0.0.1, not '" + text + "'");
            settings.address = text;
            return true;
        }
        if (is(argument, "--port")) return value_of(argument, "--port", text) && add_port(text);
        // Keeps the bare name, --rate from --rate=50, so that check_ports() can name the option
        // when it is combined with --replay.
        if (is(argument, "--size") || is(argument, "--rate") || is(argument, "--count"))
            numbered_option_ = argument.substr(0, argument.find('='));
        if (is(argument, "--size")) {
            if (!number_option(argument, "--size", kMaxPayloadBytes, value)) return false;
            settings.message_bytes = static_cast<uint32_t>(value);
            return true;
        }
        if (is(argument, "--rate")) {
            if (!number_option(argument, "--rate", 1000000, value)) return false;
            settings.messages_per_second = static_cast<uint32_t>(value);
            return true;
        }
        // The count goes straight into its 64-bit setting, as its range is the full range of the
        // type and needs no narrowing.
        if (is(argument, "--count"))
            return number_option(argument, "--count", UINT64_MAX, settings.message_count);
        if (is(argument, "--duration")) {
            // The limit is 366 days, 31622400 seconds, which fits the 32-bit setting.
            if (!number_option(argument, "--duration", 86400 * 366, value)) return false;
            settings.duration_seconds = static_cast<uint32_t>(value);
            return true;
        }
        if (is(argument, "--token-bytes")) {
            if (!number_option(argument, "--token-bytes", 1048576, value)) return false;
            settings.token_bytes = static_cast<int64_t>(value);
            return true;
        }
        if (is(argument, "--token-wait-ms")) {
            if (!number_option(argument, "--token-wait-ms", 60000, value)) return false;
            settings.token_wait_ms = static_cast<uint32_t>(value);
            return true;
        }
        if (is(argument, "--ready-file")) {
            if (!value_of(argument, "--ready-file", text)) return false;
            // An empty path is refused because main takes an empty ready_file to mean that none
            // was asked for.
            if (text.empty()) return fail("--ready-file needs a path");
            settings.ready_file = text;
            return true;
        }
        if (is(argument, "--replay")) {
            if (!value_of(argument, "--replay", text)) return false;
            // An empty name would look like no --replay at all, both to check_ports() and to main.
            if (text.empty()) return fail("--replay needs a file");
            settings.replay_file = text;
            return true;
        }
        if (is(argument, "--speed")) {
            if (!value_of(argument, "--speed", text)) return false;
            if (!parse_speed(text, settings.replay_speed))
                return fail("--speed expects a number from 0 to 1000000, such as 2 or 0.5, not '" + text +
                            "'");
            // Recorded separately because the value alone cannot tell: --speed 1 equals the
            // documented default.
            speed_given_ = true;
            return true;
        }
        // Comes after the known options, so anything left with a leading dash is an error, -1
        // included. Other text has to be a port, and an empty argument fails in add_port().
        if (!argument.empty() && argument[0] == '-') return fail("unknown option '" + argument + "'");
        return add_port(argument);
    }

    // Looks at combinations of options. With --replay an empty port list is accepted, because main
    // then takes the ports from the recording. The return value of fail() is not needed here, as
    // run() returns result_ either way.
    void check_ports() {
        const ServerSettings& settings = result_.settings;
        if (settings.replay_file.empty()) {
            if (speed_given_)
                fail("--speed applies to --replay only");
            else if (settings.ports.empty())
                fail("give one to three ports (0 takes any free port)");
        } else if (!numbered_option_.empty()) {
            fail(numbered_option_ + " does not apply to --replay");
        }
    }

    // A decimal number such as 2, 0.5 or 0 (no sign, no exponent).
    static bool parse_speed(const std::string& text, double& speed) {
        const std::string::size_type point = text.find('.');
        // Without a point, find() gives npos and substr() takes the whole text.
        const std::string whole = text.substr(0, point);
        const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
        uint64_t whole_value = 0;
        // The whole part may be missing only if a fraction follows: .5 is accepted, while a lone
        // point and an empty text are refused.
        if (!(whole.empty() && !fraction.empty()) && !parse_number(whole, 1000000, whole_value)) return false;
        // A point needs one to nine digits after it, so 2. is refused.
        if (point != std::string::npos && (fraction.empty() || fraction.size() > 9)) return false;
        double value = static_cast<double>(whole_value);
        double scale = 0.1;
        for (const char c : fraction) {
            if (c < '0' || c > '9') return false;
            // Each digit adds a tenth of the weight of the one before: for 0.25, value goes from 0
            // to 0.2 and then to about 0.25.
            value += scale * (c - '0');
            scale /= 10;
        }
        // The whole part was already limited, but a fraction can still pass the limit, as in
        // 1000000.5.
        if (value > 1000000) return false;
        speed = value;
        return true;
    }

    int argc_;
    const char* const* argv_;
    // Starts at 1 because argv[0] is the program's name.
    int index_ = 1;
    OptionsResult result_;
    bool speed_given_ = false;
    std::string numbered_option_;  // the first of --size, --rate, --count given
};

}  // namespace

OptionsResult parse_server_options(int argc, const char* const* argv) {
    return Parser(argc, argv).run();
}

// The ranges and defaults are written out as text here, apart from the limits in Parser::handle
// and kMaxPayloadBytes, so a change to one has to be made in the other as well.
std::string usage_text(const std::string& program) {
    return "Usage: " + program +
           " [options] PORT [PORT [PORT]]\n"
           "       " +
           program +
           " --replay FILE [--speed X] [options] [PORT [PORT [PORT]]]\n"
           "\n"
           "A frame server for ovra_tcp_client hosts such as ovra_demo. It listens on one to\n"
           "three ports; on every connection it first reads the client's token and prints\n"
           "only its length (the token is a credential: its bytes are never shown), then\n"
           "sends numbered messages, each as a frame of a 4-byte little-endian length and\n"
           "the payload.\n"
           "\n"
           "Options:\n"
           "  --address IPV4       address to listen on, dotted IPv4 (default 127.0.0.1)\n"
           "  --port PORT          a port to listen on, as an alternative to a PORT argument;\n"
           "                       0 takes any free port (the port taken is printed)\n"
           "  --size BYTES         payload size of every message, 0 to 1000 (default 64)\n"
           "  --rate N             messages per second on each connection; 0 sends as fast\n"
           "                       as the client reads (default 100)\n"
           "  --count N            messages per connection; the connection is then held\n"
           "                       open without traffic; 0 for no limit (default 0)\n"
           "  --duration SECONDS   stop after this many seconds; 0 runs until Ctrl+C\n"
           "                       (default 0)\n"
           "  --token-bytes N      the token length to expect: sending starts as soon as\n"
           "                       that many bytes have arrived (default: unknown)\n"
           "  --token-wait-ms MS   with an unknown length, the token ends after a pause of\n"
           "                       this many milliseconds without data (default 200)\n"
           "  --ready-file PATH    once every port listens, write the ports (separated by\n"
           "                       spaces, in the order given) to PATH\n"
           "  --quiet              print only the listening lines, errors and the summary\n"
           "  --replay FILE        serve a recording of ovra_record instead: each endpoint's\n"
           "                       messages, in order, to every client on its port; the\n"
           "                       ports given map to the recorded endpoints in order\n"
           "                       (default: the recorded ports)\n"
           "  --speed X            with --replay, X times the recorded pace; 0 sends as\n"
           "                       fast as the client reads (default 1)\n"
           "  --help               show this text\n"
           "  --version            show the version of ovra_tcp_client and exit\n"
           "\n"
           "Each message reads \"message <n> port <port> \" followed by letters, cut or\n"
           "filled to --size bytes; n counts from 1 on every connection.\n"
           "\n"
           "Exit codes: 0 after a normal stop, 1 when a port cannot be listened on or the\n"
           "recording cannot be read, 2 for a bad option.\n";
}

// Ends with its own line end because main prints the text with fputs, which adds none.
std::string version_text(const std::string& program) {
    return program + " (ovra_tcp_client) " + std::to_string(OVRA_TCP_CLIENT_VERSION_MAJOR) + "." +
           std::to_string(OVRA_TCP_CLIENT_VERSION_MINOR) + "." +
           std::to_string(OVRA_TCP_CLIENT_VERSION_PATCH) + "\n";
}

}  // namespace ovra::sample
