// The argument frames of the process modes, seen from outside.
#include <gtest/gtest.h>

#include "e2e/harness/backend_process.hpp"

namespace veldra::test {
namespace {

// One bad argument list for the update applier and the single stderr line it must print. The name
// labels the case both through PrintTo and through the instantiation's name generator.
struct ApplierCase {
    const char* name;
    friend void PrintTo(const ApplierCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> args;
    std::string stderr_line;
};

class ApplierFrame : public ::testing::TestWithParam<ApplierCase> {};

TEST_P(ApplierFrame, FailsWithOneLineAndExitCodeOne) {
    AppFolder app;
    // The executable is launched directly with no environment changes, unlike the backend helpers
    // that go through the shell environment.
    BackendProcess process(app.executable(), GetParam().args, {});
    ASSERT_EQ(process.wait_exit(), 1);
    // Exactly one line on stderr and nothing at all on stdout.
    EXPECT_EQ(process.stderr_text(), GetParam().stderr_line + "\n");
    EXPECT_EQ(process.remaining_stdout(), "");
}

// The case names count the program name too, so three extra arguments make "FourArguments". "+12"
// passes as a shell pid, so the overflow comes from the backend pid 4294967296, which is 2^32.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ApplierFrame,
    ::testing::Values(
        ApplierCase{"FourArguments", {"--apply-update", "/tmp/stage", "12"}, "Update: Invalid update arguments"},
        ApplierCase{"SixArguments", {"--apply-update", "/tmp/s", "1", "2", "3"}, "Update: Invalid update arguments"},
        ApplierCase{"LetterInShellPid", {"--apply-update", "/tmp/s", "12a", "3"}, "Update: invalid digit found in string"},
        ApplierCase{"BackendPidOverflow",
                    {"--apply-update", "/tmp/s", "+12", "4294967296"},
                    "Update: number too large to fit in target type"}),
    [](const auto& info) { return std::string(info.param.name); });

// With --backend first, the backend mode wins over --apply-update. Given an empty environment, it
// fails on a missing variable with exit code 1.
TEST(ProcessModes, BackendAsArgumentOneBeforeApplyUpdateRunsTheBackend) {
    AppFolder app;
    BackendProcess process(app.executable(), {"--backend", "--apply-update", "x", "1", "2"}, {});
    ASSERT_EQ(process.wait_exit(), 1);
    EXPECT_EQ(process.stderr_text(), "Native backend: environment variable not found\n");
}

}  // namespace
}  // namespace veldra::test
