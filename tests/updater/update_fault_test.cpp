// Faults under the applier: the Nth rename, or the Nth open for writing,
// in the application folder or the data home fails with EIO or kills the
// applier, for every N a healthy update reaches. Whatever happens, the
// installed program starts, its start settles the update one way or the
// other, and the library database stays whole.
#include <gtest/gtest.h>

#include <iostream>

#include "applier_fixture.hpp"
#include "updater/update_applier.hpp"

namespace veldra {
namespace {

using test::ApplierFixture;
using test::read_tree;

struct Counts {
    long renames = 0;
    long opens = 0;
};

Counts read_counts(const fs::path& report) {
    Counts c;
    std::sscanf(test::read_file(report).c_str(), "renames=%ld opens=%ld", &c.renames, &c.opens);
    return c;
}

std::map<std::string, std::string> faulty_environment(const ApplierFixture& f) {
    auto env = f.environment();
    env["LD_PRELOAD"] = VELDRA_FAULT_LIB;
    env["VELDRA_FAULT_PATHS"] = f.root.string() + ":" + f.data.string();
    return env;
}

std::string status_of(const fs::path& result) {
    auto r = read_json_file(result);
    return r && (*r)["status"].is_string() ? (*r)["status"].get<std::string>() : "";
}

TEST(UpdateFaults, EveryMoveAndWriteFailingOrKilledLeavesAStartableProgram) {
    if (!ApplierFixture::can_sign()) GTEST_SKIP() << "the build has no test release key";
    Counts healthy;
    {
        ApplierFixture f;
        auto env = faulty_environment(f);
        env["VELDRA_FAULT_REPORT"] = (f.base / "counts").string();
        auto run = f.apply(env);
        ASSERT_EQ(run.code, 0) << run.log;
        healthy = read_counts(f.base / "counts");
        ASSERT_GT(healthy.renames, 0);
        ASSERT_GT(healthy.opens, 0);
    }
    int runs = 0, kills = 0, failures = 0, recoveries = 0, updated = 0, restored = 0;
    for (const char* kind : {"VELDRA_FAULT_RENAME", "VELDRA_FAULT_OPEN"}) {
        const long count = std::string_view(kind) == "VELDRA_FAULT_RENAME" ? healthy.renames : healthy.opens;
        for (const char* action : {"eio", "kill"}) {
            for (long n = 1; n <= count; ++n) {
                SCOPED_TRACE(std::string(kind) + "=" + std::to_string(n) + " " + action);
                ApplierFixture f;
                auto env = faulty_environment(f);
                env[kind] = std::to_string(n);
                env["VELDRA_FAULT_ACTION"] = action;
                auto run = f.apply(env);
                ++runs;
                if (std::string_view(action) == "kill") {
                    ++kills;
                    EXPECT_EQ(run.code, 128 + SIGKILL) << run.log;
                } else if (run.code != 0) {
                    ++failures;
                }
                const bool unsettled = fs::exists(f.staged / kJournalFile) && !fs::exists(f.staged / kFolderResultFile);
                // The installed program is there and starts; its start-up
                // settles what the applier left.
                auto start = f.start_installed();
                EXPECT_EQ(start.code, 1) << start.log;
                EXPECT_EQ(start.log, "Update: Invalid update arguments\n");
                if (unsettled && fs::exists(f.staged / kFolderResultFile)) ++recoveries;
                const auto tree = read_tree(f.root);
                if (status_of(f.staged / kFolderResultFile) == "updated") {
                    ++updated;
                    EXPECT_EQ(tree, f.new_tree);
                } else {
                    ++restored;
                    EXPECT_EQ(tree, f.old_tree);
                }
                EXPECT_EQ(f.library_integrity(), "ok");
                // The applier's lock went with it: nothing is left half done.
                EXPECT_FALSE(fs::exists(f.staged / kJournalFile) && !fs::exists(f.staged / kFolderResultFile));
            }
        }
    }
    std::cout << "fault matrix: healthy run " << healthy.renames << " renames, " << healthy.opens
              << " opens for writing; " << runs << " runs (" << kills << " killed, " << failures
              << " failed with EIO), " << recoveries << " recovered at the next start; " << updated
              << " ended updated, " << restored << " restored\n";
    RecordProperty("runs", runs);
    RecordProperty("kills", kills);
    RecordProperty("recoveries", recoveries);
}

// Once the new version has proved itself, nothing undoes it: a result that
// cannot be written (a full disk) or a kill between the two result files
// leaves the update to be finished, and its outcome shown, at the next start.
TEST(UpdateFaults, AHealthyUpdateWhoseOutcomeWasNotWrittenIsFinishedAtTheNextStart) {
    if (!ApplierFixture::can_sign()) GTEST_SKIP() << "the build has no test release key";
    const Json updated{{"status", "updated"}, {"version", "0.8.0"}};
    for (const char* name : {"result.", "last-result."}) {
        for (const char* action : {"enospc", "kill"}) {
            SCOPED_TRACE(std::string(name) + " " + action);
            ApplierFixture f;
            auto env = faulty_environment(f);
            env["VELDRA_FAULT_NAME"] = name;
            env["VELDRA_FAULT_ACTION"] = action;
            auto run = f.apply(env);
            EXPECT_EQ(run.code, std::string_view(action) == "kill" ? 128 + SIGKILL : 1) << run.log;
            EXPECT_EQ(read_tree(f.root), f.new_tree);

            auto start = f.start_installed();
            EXPECT_EQ(start.log, "Update: Invalid update arguments\n");
            EXPECT_EQ(read_tree(f.root), f.new_tree);
            EXPECT_EQ(f.last_result(), updated);
            EXPECT_EQ(read_json_file(f.staged / kFolderResultFile).value_or(Json()), updated);
            EXPECT_FALSE(fs::exists(f.data / "updates" / "downloads" / (f.package_sha + ".zip")));
            EXPECT_EQ(f.launched(std::chrono::milliseconds(0)), "");
        }
    }
}

}  // namespace
}  // namespace veldra
