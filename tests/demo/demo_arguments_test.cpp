// ovra_demo's argument rules, without running the program.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "demo/demo_arguments.h"

namespace {

using ovra::demo::parse_command_line;
using ovra::demo::ParseResult;

// A pair is removed only when the first and last characters are the same kind of quote and are two
// separate characters. A lone quote therefore stays, four single quotes lose just the outer two,
// and spaces outside the quotes prevent any removal. A null pointer gives an empty string.
TEST(UnquoteArgument, RemovesOnlyOneMatchingOuterPair) {
    struct Case {
        const char* raw;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, ""},      {"", ""},       {"'25'", "25"},       {"\"25\"", "25"},
        {"''", ""},         {"\"\"", ""},   {"'", "'"},           {"\"", "\""},
        {"'25", "'25"},     {"25'", "25'"}, {"'25\"", "'25\""},   {"\"'25'\"", "'25'"},
        {"a'b'c", "a'b'c"}, {"''''", "''"}, {" '25' ", " '25' "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ovra::demo::unquote_argument(c.raw), c.expected) << (c.raw == nullptr ? "(null)" : c.raw);
    }
}

// Leading spaces and a plus sign are allowed, but nothing may follow the digits. Zero is refused,
// and so is a minus sign, even in -0. A number too large for 64 bits is accepted as UINT64_MAX.
TEST(PrintEvery, AcceptsPositiveDecimalsAndRejectsTheRest) {
    struct Case {
        const char* text;
        bool accepted;
        uint64_t value;
    };
    const Case cases[] = {
        {"1", true, 1},
        {"25", true, 25},
        {"+7", true, 7},
        {" 12", true, 12},
        {"007", true, 7},
        {"18446744073709551615", true, UINT64_MAX},
        {"99999999999999999999999", true, UINT64_MAX},  // saturates
        {"0", false, 0},
        {"+0", false, 0},
        {"-5", false, 0},
        {"-0", false, 0},
        {"12x", false, 0},
        {"12 ", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"x", false, 0},
        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        // For a row such as 12x, the 0 still found here afterwards shows that the 12 read so far
        // was not stored.
        uint64_t value = 0;
        EXPECT_EQ(ovra::demo::parse_print_every(c.text, value), c.accepted) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';  // untouched when rejected
    }
}

TEST(Port, AcceptsOneTo65535) {
    struct Case {
        const char* text;
        bool accepted;
        uint16_t value;
    };
    // The range must be checked before the number is narrowed. 4294967377 is 2^32 + 81, so cutting
    // it to 16 or 32 bits would give 81, a valid port; 65536 cut to 16 bits would give 0.
    const Case cases[] = {
        {"1", true, 1},      {"65535", true, 65535},   {"+80", true, 80},
        {" 80", true, 80},   {"0080", true, 80},       {"0", false, 0},
        {"65536", false, 0}, {"-1", false, 0},         {"80x", false, 0},
        {"abc", false, 0},   {"", false, 0},           {" ", false, 0},
        {"80 ", false, 0},   {"4294967377", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        uint16_t port = 0;
        EXPECT_EQ(ovra::demo::parse_port(c.text, port), c.accepted) << '"' << c.text << '"';
        EXPECT_EQ(port, c.value) << '"' << c.text << '"';  // untouched when rejected
    }
}

// Unlike the two parsers above, this one refuses nothing. It skips leading white space, takes one
// sign and stops at the first character that is not a digit, so 3s gives 3 and text without a
// leading number gives 0. Values out of range stop at INT_MAX or INT_MIN.
TEST(RunSeconds, ReadsLikeAtoi) {
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"3", 3},
        {"  3", 3},
        {"+3", 3},
        {"-1", -1},
        {"0", 0},
        {"abc", 0},
        {"3s", 3},
        {"\t\n 12x4", 12},
        {"- 3", 0},
        {"--3", 0},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ovra::demo::parse_run_seconds(c.text), c.value) << (c.text == nullptr ? "(null)" : c.text);
    }
}

// Passes the vector as argc and argv. No null pointer follows the last argument here, so the
// parser has to go by the count.
ParseResult parse(std::vector<const char*> arguments) {
    return parse_command_line(static_cast<int>(arguments.size()), arguments.data());
}

TEST(CommandLine, FormsGiveOneToThreePortsAndPrintEvery) {
    struct Case {
        std::vector<const char*> arguments;
        std::vector<uint16_t> ports;
        uint64_t print_every;
    };
    // Three ports must be given before print_every can be: in the fourth row the 4 is the seventh
    // argument and so not a port. Without it the value is 500. The last row shows that quotes are
    // removed from ports and print_every before they are parsed.
    const Case cases[] = {
        {{"demo", "t", "h", "1"}, {1}, 500},
        {{"demo", "t", "h", "1", "2"}, {1, 2}, 500},
        {{"demo", "t", "h", "1", "2", "3"}, {1, 2, 3}, 500},
        {{"demo", "t", "h", "1", "2", "3", "4"}, {1, 2, 3}, 4},
        {{"demo", "t", "h", "\"1\"", "+2", "'3'", "'25'"}, {1, 2, 3}, 25},
    };
    for (const Case& c : cases) {
        const ParseResult result = parse(c.arguments);
        ASSERT_TRUE(result.accepted) << result.error_line;
        EXPECT_EQ(result.arguments.ports, c.ports);
        EXPECT_EQ(result.arguments.print_every, c.print_every);
        EXPECT_EQ(result.arguments.token, "t");
        EXPECT_EQ(result.arguments.host, "h");
    }
}

// The parser removes the quotes but accepts an empty token and a host that is no address. An
// unusable host is refused later, when the client is created, as the process tests show for an
// empty one.
TEST(CommandLine, TokenAndHostAreNormalisedButNotChecked) {
    const ParseResult result = parse({"demo", "''", "'not an address'", "1"});
    ASSERT_TRUE(result.accepted);
    EXPECT_EQ(result.arguments.token, "");
    EXPECT_EQ(result.arguments.host, "not an address");
}

TEST(CommandLine, RejectionsNameTheRawArgumentAndExitWith2) {
    struct Case {
        std::vector<const char*> arguments;
        const char* line;
    };
    // The rows keep only pointers into this string, so it must outlive the table.
    const std::string usage = std::string("Usage: demo") + ovra::demo::kUsageArguments + "\n";
    // Parsing works on the unquoted text, but the message repeats the argument as typed: "0" in
    // quotes fails as the number 0 and is reported with its quotes.
    const Case cases[] = {
        {{"demo"}, usage.c_str()},
        {{"demo", "t", "h"}, usage.c_str()},
        {{"demo", "t", "h", "1", "2", "3", "4", "5"}, usage.c_str()},
        // print_every is examined before any port.
        {{"demo", "t", "h", "x", "y", "z", "'0'"}, "Invalid print_every: '0'\n"},
        {{"demo", "t", "h", "1", "2", "3", "\"\""}, "Invalid print_every: \"\"\n"},
        {{"demo", "t", "h", "1", "\"0\""}, "Invalid port: \"0\"\n"},
        {{"demo", "t", "h", "1", "2", "'3"}, "Invalid port: '3\n"},
        {{"demo", "t", "h", "0", "x"}, "Invalid port: 0\n"},  // the first bad port
    };
    for (const Case& c : cases) {
        const ParseResult result = parse(c.arguments);
        EXPECT_FALSE(result.accepted);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.error_line, c.line);
    }
}

// Help is the one case that is not accepted and still has exit code 0. Its text goes to
// output_line, while the same usage text for a wrong count goes to error_line with code 2.
TEST(CommandLine, HelpAloneAsksForTheUsageOnStandardOutput) {
    const std::string usage = std::string("Usage: demo") + ovra::demo::kUsageArguments + "\n";
    const ParseResult help = parse({"demo", "--help"});
    EXPECT_FALSE(help.accepted);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.output_line, usage);
    EXPECT_EQ(help.error_line, "");
    // Anywhere else it is an ordinary argument: a token, or a wrong count.
    const ParseResult token = parse({"demo", "--help", "h", "1"});
    ASSERT_TRUE(token.accepted);
    EXPECT_EQ(token.arguments.token, "--help");
    // The first row has two arguments where at least three are needed. The other two have a single
    // argument that is not exactly --help, so they too count as a wrong number of arguments.
    for (const std::vector<const char*>& arguments :
         {std::vector<const char*>{"demo", "--help", "h"}, std::vector<const char*>{"demo", "-h"},
          std::vector<const char*>{"demo", "--HELP"}}) {
        const ParseResult other = parse(arguments);
        EXPECT_EQ(other.exit_code, 2) << arguments[1];
        EXPECT_EQ(other.error_line, usage) << arguments[1];
        EXPECT_EQ(other.output_line, "") << arguments[1];
    }
}

TEST(CommandLine, MissingProgramNameGivesAnEmptyName) {
    // With a count of 0 the first entry is null and must not be read as the program's name.
    const char* none[] = {nullptr};
    const ParseResult result = parse_command_line(0, none);
    EXPECT_EQ(result.error_line, std::string("Usage: ") + ovra::demo::kUsageArguments + "\n");
}

}  // namespace
