// ovra_demo as a process: every argument error, the usage line, --help and
// the exit codes. Argument errors run the program with a recording stand-in of the
// library, which shows that they lead to no library call at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demo/demo_arguments.h"
#include "demo_process.h"

namespace {

using ovra::demo_test::ChildResult;

// Runs the demo with the recorder and reads back which library functions it called. run_recorded
// hands the log path to the child, and calls reads that file once the child has ended, so it must
// come after the run it asks about.
class DemoCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is named after the test, so tests that run at the same time do not share one.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        log_path_ =
            ovra::demo_test::native_program_path(std::string(OVRA_TEST_WORK_DIR) + "/" + name + ".calls");
        std::remove(log_path_.c_str());
    }
    void TearDown() override { std::remove(log_path_.c_str()); }

    ChildResult run_recorded(const std::vector<std::string>& arguments) {
        // Some tests run many command lines in a row. Removing the log first keeps the calls of
        // one run from showing up in the next.
        std::remove(log_path_.c_str());
        return ovra::demo_test::run_demo_with_recorder(arguments, log_path_);
    }

    // The library functions called during the last recorded run.
    std::vector<std::string> calls() const {
        // If the file does not exist, the first getline fails and the list is empty, so a run that
        // recorded nothing reads as no calls.
        std::ifstream log(log_path_, std::ios::binary);
        std::vector<std::string> names;
        for (std::string line; std::getline(log, line);) names.push_back(line);
        return names;
    }

    std::string log_path_;
};

// Gives the empty lists expected further down their meaning: it proves that calls do reach the log
// when the arguments are valid.
TEST_F(DemoCommandLine, ARecordedRunShowsTheLibraryCalls) {
    // A valid command line reaches ovra_client_create, which the stand-in refuses.
    const ChildResult result = run_recorded({"tok", "127.0.0.1", "4000"});
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_error, "create failed: recorded\n");
    std::vector<std::string> names = calls();
    // Sorting drops the order of the calls. The comparison still requires each of the four names
    // exactly once and no others.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"ovra_client_config_init", "ovra_client_create",
                                        "ovra_client_endpoint_config_init", "ovra_client_result_string"}));
}

TEST_F(DemoCommandLine, ArgumentErrorsWriteOneLineAndExitWith2WithoutAnyLibraryCall) {
    // The usage line begins with the program's path as it was started, so the expected text is
    // built from the same path.
    const std::string program = ovra::demo_test::native_program_path(OVRA_RECORDING_DEMO_PROGRAM);
    const std::string usage = "Usage: " + program + ovra::demo::kUsageArguments + "\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // Three to six arguments are a valid count; the first four rows have 0, 2, 2 and 7. In the
    // later rows the message shows the argument as typed, so two single quotes are reported as
    // such although they stand for an empty value.
    const std::vector<Case> cases = {
        {{}, usage},
        {{"tok", "127.0.0.1"}, usage},
        {{"--help", "127.0.0.1"}, usage},
        {{"tok", "127.0.0.1", "4000", "4001", "4002", "5", "extra"}, usage},
        {{"tok", "127.0.0.1", "4000", "4001", "4002", "0"}, "Invalid print_every: 0\n"},
        {{"tok", "127.0.0.1", "4000", "4001", "4002", "-5"}, "Invalid print_every: -5\n"},
        {{"tok", "127.0.0.1", "4000", "4001", "4002", "12x"}, "Invalid print_every: 12x\n"},
        {{"tok", "127.0.0.1", "4000", "4001", "4002", ""}, "Invalid print_every: \n"},
        {{"tok", "127.0.0.1", "4000", "4001", "4002", "''"}, "Invalid print_every: ''\n"},
        {{"tok", "127.0.0.1", "0", "0", "0", "0"}, "Invalid print_every: 0\n"},  // before any port
        {{"tok", "127.0.0.1", "0"}, "Invalid port: 0\n"},
        {{"tok", "127.0.0.1", "65536"}, "Invalid port: 65536\n"},
        {{"tok", "127.0.0.1", "4000", "80x"}, "Invalid port: 80x\n"},
        {{"tok", "127.0.0.1", "4000", "4001", "abc"}, "Invalid port: abc\n"},
        {{"tok", "127.0.0.1", ""}, "Invalid port: \n"},
        {{"tok", "127.0.0.1", "\"0\""}, "Invalid port: \"0\"\n"},
        {{"tok", "127.0.0.1", "'4000"}, "Invalid port: '4000\n"},
        {{"tok", "127.0.0.1", "4000", "4001", "x", "25"}, "Invalid port: x\n"},
        {{"tok", "127.0.0.1", "-1", "x"}, "Invalid port: -1\n"},  // the first bad port
    };
    for (const Case& c : cases) {
        const ChildResult result = run_recorded(c.arguments);
        // If the program did not start, the remaining fields hold no result of a run, so the test
        // ends here and shows the reason.
        ASSERT_TRUE(result.started) << result.error;
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 2) << c.error;
        EXPECT_EQ(result.standard_error, c.error);
        EXPECT_EQ(result.standard_output, "");
        // An empty list shows that the arguments were refused before the first library call, even
        // before the config_init functions that a valid command line reaches.
        EXPECT_EQ(calls(), std::vector<std::string>{}) << c.error;
    }
}

TEST_F(DemoCommandLine, HelpPrintsTheUsageLineOnStandardOutputAndExitsWith0WithoutAnyLibraryCall) {
    const std::string program = ovra::demo_test::native_program_path(OVRA_RECORDING_DEMO_PROGRAM);
    // Help takes effect only as the sole argument; the table above has --help followed by a host,
    // which is a usage error with code 2.
    const ChildResult result = run_recorded({"--help"});
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, "Usage: " + program + ovra::demo::kUsageArguments + "\n");
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(DemoCommandLine, ARefusedConfigurationWritesTheCreateFailureAndExitsWith1) {
    // Each row passes the argument checks and fails on its host: an empty one, one that is empty
    // once its quotes are removed, and one of 256 characters.
    const std::vector<std::vector<std::string>> cases = {
        {"tok", "", "4000"},
        {"tok", "\"\"", "4000", "4001"},
        {"tok", std::string(256, 'h'), "4000"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        // This run does without the recorder, so the reason in the message is "invalid argument"
        // and not the "recorded" seen in the first test.
        const ChildResult result = ovra::demo_test::run_demo(arguments);
        ASSERT_TRUE(result.started) << result.error;
        // Code 1 means that the client could not be created, as opposed to 2 for a command line
        // that the parser refused.
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_error, "create failed: invalid argument\n");
        EXPECT_EQ(result.standard_output, "");
    }
}

}  // namespace
