#include <gtest/gtest.h>

#include "main/modes.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;

struct ModeCase {
    std::vector<std::string> args;
    ProcessMode mode;
};

TEST(ChooseMode, FollowsTheArgumentRules) {
    const std::vector<ModeCase> cases = {
        {{"VELDARIS"}, ProcessMode::Desktop},
        {{"VELDARIS", "--hidden"}, ProcessMode::Desktop},
        {{"VELDARIS", "--BACKEND"}, ProcessMode::Desktop},
        {{"VELDARIS", "--hidden", "--backend"}, ProcessMode::Backend},
        {{"--backend"}, ProcessMode::Backend},
        {{"VELDARIS", "--backend", "--apply-update"}, ProcessMode::Backend},
        {{"VELDARIS", "--apply-update"}, ProcessMode::UpdateApplier},
        {{"VELDARIS", "--apply-update", "--backend"}, ProcessMode::UpdateApplier},
        {{"VELDARIS", "x", "--apply-update"}, ProcessMode::Desktop},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
    }
}

// After a recovery, only a program that is no longer the running file is
// started again: the same file never (no loop), a missing one never.
TEST(ProgramToRestart, OnlyWhenAnotherFileStandsAtThePath) {
    test::TempDir dir;
    const fs::path program = dir / "VELDARIS";
    test::write_file(program, "running");
    std::error_code ec;
    const auto running = platform::entry_id(program, ec);
    ASSERT_TRUE(running);
    EXPECT_EQ(program_to_restart(program, *running), std::nullopt);

    fs::create_directories(dir / "failed");
    fs::rename(program, dir / "failed" / "VELDARIS");
    EXPECT_EQ(program_to_restart(program, *running), std::nullopt);

    test::write_file(program, "restored");
    EXPECT_EQ(program_to_restart(program, *running), program);
}

// A program an update moved into its staged folder stands for the installed
// one; any other path, or a folder without a job, stands for itself.
TEST(InstalledProgram, AProgramMovedByAnUpdateStandsForTheInstalledOne) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path app = base / "app";
    const fs::path staged = base / "data" / "updates" / "install-1";
    fs::create_directories(app);
    test::write_file(staged / "job.json", "{\"data\":\"" + (base / "data").string() + "\",\"root\":\"" +
                                              app.string() + "\"}");
    fs::create_directories(base / "data" / "updates" / "other" / "failed");
    struct Case {
        fs::path program;
        fs::path stands_for;
    } cases[] = {
        {app / "VELDARIS", app / "VELDARIS"},
        {staged / "failed" / "VELDARIS", app / "VELDARIS"},
        {staged / "backup" / "VELDARIS", app / "VELDARIS"},
        {staged / "stage" / "VELDARIS", app / "VELDARIS"},
        // The applier's own copy.
        {staged / "update-helper", staged / "update-helper"},
        {staged / "lib" / "VELDARIS", staged / "lib" / "VELDARIS"},
        {base / "data" / "updates" / "other" / "failed" / "VELDARIS",
         base / "data" / "updates" / "other" / "failed" / "VELDARIS"},
    };
    for (const auto& c : cases) EXPECT_EQ(installed_program(c.program), c.stands_for) << c.program;

    fs::remove(staged / "job.json");
    EXPECT_EQ(installed_program(staged / "failed" / "VELDARIS"), staged / "failed" / "VELDARIS");
}

// A health start proves the new version to the applier at work; one with
// no applier behind it leaves no marker in a folder whose update was rolled
// back, so the next successful update keeps that failed folder.
TEST(DesktopArguments, AHealthStartWithoutItsApplierProvesNothingForARolledBackFolder) {
    test::TempDir dir;
    const fs::path staged = dir / "install-1";
    test::write_file(staged / "result.json",
                     "{\"error\":\"x\",\"rollbackError\":null,\"status\":\"rolled-back\"}");
    const fs::path updated = dir / "install-2";
    test::write_file(updated / "result.json", "{\"status\":\"updated\",\"version\":\"0.8.0\"}");
    const fs::path unsettled = dir / "install-3";
    fs::create_directories(unsettled);
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        bool checked_by_applier;
        Args runs_with;
    } cases[] = {
        {{"VELDARIS", "--hidden", "--update-health", staged, "x"}, false, {"VELDARIS", "--hidden", "x"}},
        {{"VELDARIS", "--update-health", staged}, true, {"VELDARIS", "--update-health", staged}},
        {{"VELDARIS", "--update-health", updated}, false, {"VELDARIS", "--update-health", updated}},
        {{"VELDARIS", "--update-health", unsettled}, false, {"VELDARIS", "--update-health", unsettled}},
        {{"VELDARIS", "--update-health"}, false, {"VELDARIS", "--update-health"}},
        {{"VELDARIS", "--hidden"}, false, {"VELDARIS", "--hidden"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop_arguments(c.args, c.checked_by_applier), c.runs_with) << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace veldra
