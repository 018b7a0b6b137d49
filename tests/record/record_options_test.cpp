// ovra_record's command line: the options, ovra_demo's positional rules, and
// the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/record_options.h"

namespace {

using ovra::record::RecordOptions;

// Hands argument lists to parse_record_options without starting the program, then checks the
// returned action, settings and error text. parse puts a program name in front, so a test lists
// just what a user would type, while indexes in the result count that name as 0. The tests cover
// one full valid line, a table of rejected ones, and help and version.
RecordOptions parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "ovra_record");
    return ovra::record::parse_record_options(static_cast<int>(arguments.size()), arguments.data());
}

TEST(RecordOptions, OptionsAndPositionalArgumentsAreRead) {
    // Options stand before, between and after the positional arguments, with their values both as
    // a separate argument and after "=". The quotes and the plus sign must be gone from the parsed
    // token and ports.
    const RecordOptions result = parse({"--output", "out.pcapng", "'tok'", "--duration=5", "127.0.0.1",
                                        "+9001", "\"9002\"", "--count", "7", "--max-bytes=4096"});
    ASSERT_EQ(result.action, RecordOptions::run) << result.error;
    const ovra::record::RecordSettings& s = result.settings;
    EXPECT_EQ(s.output, "out.pcapng");
    EXPECT_EQ(s.duration_seconds, 5u);
    EXPECT_EQ(s.message_count, 7u);
    EXPECT_EQ(s.max_bytes, 4096u);
    EXPECT_EQ(s.token, "tok");
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.ports, (std::vector<uint16_t>{9001, 9002}));
    // Counted in argv, option values included: ovra_record is 0, --output 1, out.pcapng 2, 'tok'
    // 3.
    EXPECT_EQ(result.token_argument, 3);
}

TEST(RecordOptions, BadCommandLinesAreNamed) {
    struct Case {
        std::vector<const char*> arguments;
        const char* error;
    };
    // Each row has a single mistake, so the expected text can't come from another check.
    const Case cases[] = {
        {{"tok", "127.0.0.1", "9001"}, "--output FILE is required"},
        {{"--output", "f", "tok", "127.0.0.1"}, "give TOKEN HOST and one to three ports"},
        {{"--output", "f", "tok", "h", "1", "2", "3", "4"}, "give TOKEN HOST and one to three ports"},
        {{"--output", "f", "tok", "h", "0"}, "Invalid port: 0"},
        {{"--output", "f", "tok", "h", "80x"}, "Invalid port: 80x"},
        {{"--output=", "tok", "h", "1"}, "--output needs a file name"},
        {{"--count", "-1", "--output", "f", "tok", "h", "1"}, "--count expects a whole number, not '-1'"},
        {{"--output", "f", "tok", "h", "1", "--max-bytes"}, "--max-bytes needs a value"},
        {{"--bogus", "--output", "f", "tok", "h", "1"}, "unknown option '--bogus'"},
    };
    for (const Case& c : cases) {
        const RecordOptions result = parse(c.arguments);
        EXPECT_EQ(result.action, RecordOptions::rejected) << c.error;
        EXPECT_EQ(result.error, c.error);
    }
}

TEST(RecordOptions, HelpDescribesEveryOption) {
    // Help wins although this line lacks --output, a host and a port.
    EXPECT_EQ(parse({"tok", "--help"}).action, RecordOptions::help);
    EXPECT_EQ(parse({"--version"}).action, RecordOptions::version);
    const std::string help = ovra::record::record_usage_text("ovra_record");
    for (const char* option : {"--output", "--duration", "--count", "--max-bytes", "--help", "--version"})
        EXPECT_NE(help.find(std::string("  ") + option + " "), std::string::npos) << option;
}

}  // namespace
