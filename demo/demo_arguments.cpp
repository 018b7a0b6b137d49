/*
 * Turns argv into a ParseResult: parse_command_line chooses the form from argc, strips outer
 * quotes from the arguments it uses and passes the number texts to two parsers that refuse
 * trailing characters. The first bad value ends the parse, and its message shows the raw argument,
 * quotes included. parse_run_seconds stands apart: it accepts loose text and has no failure
 * result.
 */
#include "demo/demo_arguments.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ovra::demo {

namespace {

bool is_quote(char c) {
    return c == '\'' || c == '"';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* raw_or_empty(const char* argument) {
    return argument == nullptr ? "" : argument;
}

ParseResult rejected(std::string line) {
    ParseResult result;
    result.exit_code = 2;
    result.error_line = std::move(line);
    return result;
}

}  // namespace

std::string unquote_argument(const char* argument) {
    std::string text = raw_or_empty(argument);
    // The size test keeps a lone quote from matching itself as both ends. Two quotes alone give
    // the empty text.
    if (text.size() >= 2 && is_quote(text.front()) && text.back() == text.front()) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

bool parse_print_every(const std::string& text, uint64_t& value) {
    if (text.empty() || text.front() == '-') return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(begin, &end, 10);  // saturates at ULLONG_MAX
    // Zero is refused because the readers take their message count modulo this value.
    if (end == begin || *end != '\0' || parsed == 0) return false;
    value = static_cast<uint64_t>(parsed);
    return true;
}

bool parse_port(const std::string& text, uint16_t& port) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(begin, &end, 10);
    // Empty text leaves end at begin, and "80x" leaves it at the x; both fail.
    if (end == begin || *end != '\0') return false;
    // A signed 32-bit conversion: saturate where long is wider.
    if (parsed > INT32_MAX) parsed = INT32_MAX;
    if (parsed < INT32_MIN) parsed = INT32_MIN;
    if (parsed < 1 || parsed > 65535) return false;
    port = static_cast<uint16_t>(parsed);
    return true;
}

int parse_run_seconds(const char* text) {
    if (text == nullptr) return 0;
    while (is_space(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Once value passes INT_MAX, further digits are skipped, so it never exceeds 21474836479
        // and cannot overflow. The clamps below then bring it into range.
        if (value <= static_cast<long long>(INT_MAX)) value = value * 10 + (*text - '0');
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

ParseResult parse_command_line(int argc, const char* const* argv) {
    if (argc < 4 || argc > 7) {
        const char* program = argc > 0 ? raw_or_empty(argv[0]) : "";
        const std::string usage = std::string("Usage: ") + program + kUsageArguments + "\n";
        if (argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "--help") == 0) {
            ParseResult help;
            help.output_line = usage;
            return help;
        }
        return rejected(usage);
    }

    ParseResult result;
    DemoArguments& arguments = result.arguments;
    arguments.token = unquote_argument(argv[1]);
    arguments.host = unquote_argument(argv[2]);

    // An argc of 4, 5 or 6 means one, two or three ports.
    size_t port_count = static_cast<size_t>(argc) - 3;
    // Only the full form carries print_every, so it needs all three ports; a number after one or
    // two ports is read as another port. It is checked before the ports, so its error wins when
    // both are bad.
    if (argc == 7) {
        if (!parse_print_every(unquote_argument(argv[6]), arguments.print_every)) {
            return rejected(std::string("Invalid print_every: ") + raw_or_empty(argv[6]) + "\n");
        }
        port_count = 3;
    }

    for (size_t i = 0; i < port_count; ++i) {
        const char* raw = argv[3 + i];
        uint16_t port = 0;
        if (!parse_port(unquote_argument(raw), port)) {
            return rejected(std::string("Invalid port: ") + raw_or_empty(raw) + "\n");
        }
        arguments.ports.push_back(port);
    }

    result.accepted = true;
    return result;
}

}  // namespace ovra::demo
