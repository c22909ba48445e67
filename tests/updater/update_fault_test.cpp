// Faults under the applier: the Nth rename, or the Nth open for writing,
// in the application folder or the data home fails with EIO or kills the
// applier, for every N a healthy update reaches. Whatever happens, the
// installed program starts, its start settles the update one way or the
// other, and the library database stays whole.
#include <gtest/gtest.h>

#include <iostream>
#include <string_view>
#include <tuple>

#include "applier_fixture.hpp"
#include "support/case_names.hpp"
#include "updater/update_applier.hpp"
#include "updater/update_start.hpp"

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

// One fault kind and action per case, so the cases run side by side.
struct FaultCase {
    const char* kind;
    const char* action;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.kind << " " << c.action; }

class FaultMatrix : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, EveryMoveAndWriteFailingOrKilledLeavesAStartableProgram) {
    if (!ApplierFixture::can_sign()) GTEST_SKIP() << "the build has no test release key";
    const auto [kind, action] = GetParam();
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
    const bool kill = std::string_view(action) == "kill";
    const long count = std::string_view(kind) == "VELDRA_FAULT_RENAME" ? healthy.renames : healthy.opens;
    int runs = 0, failures = 0, recoveries = 0, updated = 0, restored = 0;
    for (long n = 1; n <= count; ++n) {
        SCOPED_TRACE(std::string(kind) + "=" + std::to_string(n) + " " + action);
        ApplierFixture f;
        // Left by an earlier try, with the release's version: it must keep
        // no folder this try left half done.
        test::write_file(f.staged / kHealthFile, canonical_json(Json{{"version", f.package.version}}));
        auto env = faulty_environment(f);
        env[kind] = std::to_string(n);
        env["VELDRA_FAULT_ACTION"] = action;
        auto run = f.apply(env);
        ++runs;
        if (kill) {
            EXPECT_EQ(run.code, 128 + SIGKILL) << run.log;
        } else if (run.code != 0) {
            ++failures;
        }
        const bool unsettled = fs::exists(f.staged / kJournalFile) && !fs::exists(f.staged / kFolderResultFile);
        // The installed program's start-up settles what the applier left
        // before anything else.
        ASSERT_NO_FATAL_FAILURE(f.settle_as_a_start_does());
        EXPECT_FALSE(fs::exists(f.root / kPendingFile));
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
    std::cout << "fault matrix " << kind << " " << action << ": healthy run " << healthy.renames << " renames, "
              << healthy.opens << " opens for writing; " << runs << " runs (" << failures
              << " failed with EIO), " << recoveries << " recovered at the next start; " << updated
              << " ended updated, " << restored << " restored\n";
    RecordProperty("runs", runs);
    RecordProperty("recoveries", recoveries);
}

INSTANTIATE_TEST_SUITE_P(UpdateFaults, FaultMatrix,
                         testing::Values(FaultCase{"VELDRA_FAULT_RENAME", "eio"}, FaultCase{"VELDRA_FAULT_RENAME", "kill"},
                                         FaultCase{"VELDRA_FAULT_OPEN", "eio"}, FaultCase{"VELDRA_FAULT_OPEN", "kill"}),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             return std::string(std::string_view(info.param.kind) == "VELDRA_FAULT_RENAME" ? "Rename"
                                                                                                     : "Open") +
                                    (std::string_view(info.param.action) == "kill" ? "Killed" : "Failing");
                         });

// Which file's write fails or is cut off ("*": every write, a full disk),
// and how.
using UnwrittenOutcome = std::tuple<const char*, const char*>;

class AHealthyUpdate : public testing::TestWithParam<UnwrittenOutcome> {};

// Whatever write fails or is cut off once the new version has written its
// marker, the update stays and the next start records it, running the new
// program.
TEST_P(AHealthyUpdate, WhoseOutcomeWasNotWrittenIsFinishedAtTheNextStart) {
    if (!ApplierFixture::can_sign()) GTEST_SKIP() << "the build has no test release key";
    const Json updated{{"status", "updated"}, {"version", "0.8.0"}};
    const auto [name, action] = GetParam();
    ApplierFixture f;
    auto env = faulty_environment(f);
    env["VELDRA_FAULT_NAME"] = name;
    env["VELDRA_FAULT_ARMED_BY"] = (f.staged / kHealthFile).string();
    env["VELDRA_FAULT_ACTION"] = action;
    auto run = f.apply(env);
    EXPECT_EQ(run.code, std::string_view(action) == "kill" ? 128 + SIGKILL : 1) << run.log;
    // Until the outcome is written, the folder says that the update
    // is in the middle of its work.
    auto tree = read_tree(f.root);
    const auto record = tree.extract(kPendingFile);
    EXPECT_EQ(record.empty(), fs::exists(f.staged / kFolderResultFile));
    if (!record.empty()) f.expect_pending_record(record.mapped(), f.root);
    EXPECT_EQ(tree, f.new_tree);

    auto start = f.start_installed();
    ApplierFixture::expect_start_reached_the_windows(start);
    EXPECT_FALSE(fs::exists(f.root / kPendingFile));
    EXPECT_EQ(read_tree(f.root), f.new_tree);
    EXPECT_EQ(f.last_result(), updated);
    EXPECT_EQ(read_json_file(f.staged / kFolderResultFile).value_or(Json()), updated);
    EXPECT_FALSE(fs::exists(f.data / "updates" / "downloads" / (f.package_sha + ".zip")));
    EXPECT_EQ(f.launched(std::chrono::milliseconds(0)), "");
    EXPECT_EQ(test::read_file(f.starts), "new --hidden\n");
    EXPECT_EQ(f.library_integrity(), "ok");
}

INSTANTIATE_TEST_SUITE_P(UpdateFaults, AHealthyUpdate,
                         testing::Combine(testing::Values("journal.", "result.", "last-result.", "*"),
                                          testing::Values("enospc", "kill")),
                         [](const testing::TestParamInfo<UnwrittenOutcome>& info) {
                             const std::string_view name = std::get<0>(info.param);
                             return (name == "*" ? std::string("AnyFile") : test::case_name(name)) +
                                    (std::string_view(std::get<1>(info.param)) == "kill" ? "Killed" : "Full");
                         });

}  // namespace
}  // namespace veldra
