// The update applier run as the shell runs it: the real program started
// from the staged folder in the applier mode, over an installation whose
// programs are stand-ins.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "applier_fixture.hpp"
#include "support/wait.hpp"
#include "backend/util/hash.hpp"
#include "platform/single_instance.hpp"
#include "platform/update_files.hpp"
#include "updater/update_applier.hpp"
#include "updater/update_start.hpp"

namespace veldra {
namespace {

using test::ApplierFixture;
using test::NewVersion;
using test::read_tree;

#define SKIP_WITHOUT_KEY() \
    if (!ApplierFixture::can_sign()) GTEST_SKIP() << "the build has no test release key"

TEST(UpdateApplier, HealthyNewVersionStaysInstalled) {
    SKIP_WITHOUT_KEY();
    ApplierFixture f;
    // Left by earlier updates: a successful one goes, a failed one stays.
    test::write_file(f.data / "updates" / "install-older-ok" / kHealthFile, "{}");
    test::write_file(f.data / "updates" / "install-older-failed" / kJournalFile, "{}");
    test::write_file(f.staged / kHealthFile, "{\"version\":\"0.8.0\"}");  // stale: must not vouch

    auto run = f.apply();
    ASSERT_EQ(run.code, 0) << run.log;
    EXPECT_EQ(run.log, "");
    EXPECT_EQ(read_tree(f.root), f.new_tree);
    EXPECT_EQ(read_tree(f.staged / "backup"), f.old_tree);
    EXPECT_EQ(f.last_result(), (Json{{"status", "updated"}, {"version", "0.8.0"}}));
    EXPECT_EQ(test::read_file(f.staged / "helper-ready"), "ready");
    EXPECT_FALSE(fs::exists(f.data / "updates" / "downloads" / (f.package_sha + ".zip")));
    EXPECT_FALSE(fs::exists(f.data / "updates" / "install-older-ok"));
    EXPECT_TRUE(fs::exists(f.data / "updates" / "install-older-failed"));
    auto journal = read_json_file(f.staged / kJournalFile);
    ASSERT_TRUE(journal);
    EXPECT_EQ((*journal)["old"], (Json{"resources", "README.txt", "lib", f.exe}));
    EXPECT_EQ((*journal)["new"], (Json{"resources", "README.txt", "lib", f.exe}));
    EXPECT_EQ(f.launched(std::chrono::milliseconds(0)), "");
    EXPECT_EQ(f.library_integrity(), "ok");
    EXPECT_FALSE(fs::exists(f.root / kPendingFile));
    // Once done, a start leaves the folder alone.
    auto start = f.start_installed();
    ApplierFixture::expect_start_reached_the_windows(start);
    EXPECT_EQ(read_tree(f.root), f.new_tree);
}

// A package ships no downloader, aligner or models: what the user put in
// "resources/runtime" stays there, and in the backup for a rollback.
TEST(UpdateApplier, ProgramsTheUserAddedToTheRuntimeFolderAreKept) {
    SKIP_WITHOUT_KEY();
    ApplierFixture f;
    const fs::path runtime = f.root / "resources" / "runtime";
    test::write_file(runtime / "yt-dlp", "downloader");
    fs::permissions(runtime / "yt-dlp", fs::perms(0755));
    test::write_file(runtime / "aligner" / "aligner", "aligner");
    test::write_file(runtime / "reference-engine.json", "{}");
    fs::create_symlink("/opt/models", runtime / "models");

    auto run = f.apply();
    ASSERT_EQ(run.code, 0) << run.log;
    for (const fs::path& folder : {runtime, f.staged / "backup" / "resources" / "runtime"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(test::read_file(folder / "yt-dlp"), "downloader");
        EXPECT_EQ(fs::status(folder / "yt-dlp").permissions(), fs::perms(0755));
        EXPECT_EQ(test::read_file(folder / "aligner" / "aligner"), "aligner");
        EXPECT_EQ(test::read_file(folder / "reference-engine.json"), "{}");
        EXPECT_EQ(fs::read_symlink(folder / "models"), "/opt/models");
    }
    // Besides them, the installation is the package.
    auto installed = read_tree(f.root);
    std::erase_if(installed, [](const auto& entry) { return entry.first.starts_with("resources/runtime"); });
    EXPECT_EQ(installed, f.new_tree);
}

TEST(UpdateApplier, LegacyProgramGoesToBackupAndOnlyWhatExistedIsJournalled) {
    SKIP_WITHOUT_KEY();
    ApplierFixture f({NewVersion::Healthy, true});
    auto run = f.apply();
    ASSERT_EQ(run.code, 0) << run.log;
    EXPECT_EQ(read_tree(f.root), f.new_tree);
    EXPECT_EQ(read_tree(f.staged / "backup"), f.old_tree);
    auto journal = read_json_file(f.staged / kJournalFile);
    ASSERT_TRUE(journal);
    EXPECT_EQ((*journal)["old"], (Json{"resources", "lib", "VELDRA", f.exe}));
}

TEST(UpdateApplier, MarkerWrittenDuringTheLastIntervalCounts) {
    SKIP_WITHOUT_KEY();
    ApplierFixture f({NewVersion::HealthyStays});
    // One look at the start, then one after the only interval, when the
    // time is up but the marker is there.
    auto run = f.apply(f.environment("5000,400,400,0"));
    ASSERT_EQ(run.code, 0) << run.log;
    EXPECT_EQ(read_tree(f.root), f.new_tree);
}

struct FailedStart {
    const char* name;
    NewVersion behaviour;
    const char* times;
    const char* message;
};

void PrintTo(const FailedStart& c, std::ostream* os) { *os << c.name; }

class FailedNewVersion : public ::testing::TestWithParam<FailedStart> {};

TEST_P(FailedNewVersion, OldVersionIsRestoredAndStartedAgain) {
    SKIP_WITHOUT_KEY();
    const auto& c = GetParam();
    ApplierFixture f({c.behaviour});
    // Left by an earlier try, with the right version: it must not vouch.
    test::write_file(f.staged / kHealthFile, canonical_json(Json{{"version", f.package.version}}));
    auto run = f.apply(f.environment(c.times));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.log, std::string("Update: ") + c.message + "\n");
    EXPECT_EQ(read_tree(f.root), f.old_tree);
    EXPECT_EQ(read_tree(f.staged / "failed"), f.new_tree);
    EXPECT_EQ(f.last_result(), (Json{{"error", c.message}, {"rollbackError", nullptr}, {"status", "rolled-back"}}));
    EXPECT_EQ(f.launched(), "old " + f.data.string() + " " + f.root.string() + "\n");
    EXPECT_TRUE(fs::exists(f.data / "updates" / "downloads" / (f.package_sha + ".zip")));
}

INSTANTIATE_TEST_SUITE_P(
    UpdateApplier, FailedNewVersion,
    ::testing::Values(FailedStart{"Exits", NewVersion::Exits, "5000,10000,20,0", kNewVersionEnded},
                      FailedStart{"Hangs", NewVersion::Hangs, "5000,600,20,0", kNewVersionSilent},
                      FailedStart{"WrongVersion", NewVersion::WrongVersion, "5000,600,20,0", kNewVersionSilent}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateApplier, OldProgramThatNeverEndsLeavesEverythingInPlace) {
    SKIP_WITHOUT_KEY();
    ApplierFixture f;
    auto old_shell = platform::start_child({"/bin/sleep", {"30"}});
    ASSERT_TRUE(old_shell);
    auto run = f.apply(f.environment("300,10000,20,0"), std::to_string(old_shell->pid()));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.log, std::string("Update: ") + kOldAppRunning + "\n");
    EXPECT_EQ(test::read_file(f.staged / "helper-ready"), "ready");
    EXPECT_EQ(read_tree(f.root), f.old_tree);
    EXPECT_EQ(read_tree(f.staged / "stage"), f.new_tree);
    EXPECT_FALSE(fs::exists(f.staged / kJournalFile));
    EXPECT_FALSE(f.last_result());
    EXPECT_EQ(f.launched(std::chrono::milliseconds(0)), "");
}

// Another copy runs from the folder (whatever its data home) and holds its
// share of the folder for as long as it runs. The applier waits for it as
// long as for the old program; a copy still there then makes it move
// nothing, say why and start the old version again; one that ends within
// the wait lets the update go on.
TEST(UpdateApplier, ACopyRunningFromTheFolderIsWaitedForAndNothingMovesUnderIt) {
    SKIP_WITHOUT_KEY();
    for (const bool ends_in_time : {false, true}) {
        SCOPED_TRACE(ends_in_time ? "ends within the wait" : "stays");
        ApplierFixture f;
        std::error_code ec;
        auto other_copy = platform::FolderGate::open(f.root, kGateFile, ec);
        ASSERT_TRUE(other_copy) << ec.message();
        ASSERT_TRUE(other_copy->try_take(platform::FolderLock::Shared, ec));
        std::jthread ending;
        if (ends_in_time) {
            ending = std::jthread([&other_copy] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                other_copy.reset();
            });
        }
        auto run = f.apply(f.environment(ends_in_time ? "30000,10000,20,0" : "400,10000,20,0"));
        if (ends_in_time) {
            EXPECT_EQ(run.code, 0) << run.log;
            EXPECT_EQ(read_tree(f.root), f.new_tree);
            EXPECT_EQ(f.last_result(), (Json{{"status", "updated"}, {"version", f.package.version}}));
            continue;
        }
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.log, std::string("Update: ") + kOtherCopyRunning + "\n");
        EXPECT_EQ(read_tree(f.root), f.old_tree);
        EXPECT_EQ(read_tree(f.staged / "stage"), f.new_tree);
        EXPECT_FALSE(fs::exists(f.staged / "backup"));
        EXPECT_FALSE(fs::exists(f.staged / kJournalFile));
        EXPECT_EQ(f.last_result(),
                  (Json{{"error", kOtherCopyRunning}, {"rollbackError", nullptr}, {"status", "rolled-back"}}));
        EXPECT_EQ(f.launched(), "old " + f.data.string() + " " + f.root.string() + "\n");
    }
}

TEST(UpdateApplier, InstalledLinkIsNeverMoved) {
    SKIP_WITHOUT_KEY();
    ApplierFixture f;
    fs::rename(f.root / "README.txt", f.base / "README.txt");
    fs::create_symlink(f.base / "README.txt", f.root / "README.txt");
    const auto before = read_tree(f.root);
    auto run = f.apply();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.log, std::string("Update: ") + kEntryIsLink + "\n");
    EXPECT_EQ(read_tree(f.root), before);
    EXPECT_EQ(f.last_result(), (Json{{"error", kEntryIsLink}, {"rollbackError", nullptr}, {"status", "rolled-back"}}));
    EXPECT_EQ(f.launched(), "old " + f.data.string() + " " + f.root.string() + "\n");
}

TEST(UpdateApplier, PackageFailingItsChecksIsRefusedBeforeTheReadyMarker) {
    SKIP_WITHOUT_KEY();
    ApplierFixture f;
    test::write_file(f.staged / "helper-ready", "ready");  // from an earlier try
    test::write_file(f.staged / "stage" / "resources" / "extra.txt", "not in the manifest");
    auto run = f.apply();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.log, "Update: Gói có file thiếu hoặc không nằm trong manifest.\n");
    EXPECT_FALSE(fs::exists(f.staged / "helper-ready"));
    EXPECT_EQ(read_tree(f.root), f.old_tree);
}

TEST(UpdateApplier, TamperedJournalStopsTheRollbackAndStartsNothing) {
    SKIP_WITHOUT_KEY();
    ApplierFixture f({NewVersion::TampersJournal});
    auto run = f.apply();
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.log, std::string("Update: ") + kInvalidJournalPath + "\n");
    EXPECT_EQ(read_tree(f.root), f.new_tree);
    EXPECT_EQ(f.last_result(),
              (Json{{"error", kNewVersionEnded}, {"rollbackError", kInvalidJournalPath}, {"status", "rolled-back"}}));
    EXPECT_EQ(f.launched(std::chrono::milliseconds(300)), "");
}

TEST(UpdateApplier, FailedResultWriteStillStartsTheRestoredVersion) {
    SKIP_WITHOUT_KEY();
    ApplierFixture f({NewVersion::Exits});
    // A folder in the way of the result file.
    fs::create_directories(f.data / "updates" / "last-result.json" / "x");
    auto run = f.apply();
    EXPECT_EQ(run.code, 1);
    // The folder still names the update, so that a start writes its outcome.
    auto tree = read_tree(f.root);
    const auto record = tree.extract(kPendingFile);
    ASSERT_FALSE(record.empty());
    f.expect_pending_record(record.mapped(), f.staged / "failed");
    EXPECT_EQ(tree, f.old_tree);
    EXPECT_EQ(f.launched(), "old " + f.data.string() + " " + f.root.string() + "\n");
    // Two lines: the write's failure, then the update's.
    ASSERT_NE(run.log.find('\n'), std::string::npos) << run.log;
    EXPECT_TRUE(run.log.starts_with("Update: ")) << run.log;
    EXPECT_TRUE(run.log.ends_with(std::string("\nUpdate: ") + kNewVersionEnded + "\n")) << run.log;
}

// What a kill of the applier leaves just after the program swap: the old
// entries in "backup", the new ones installed, `new_program` (linked in)
// or, by default, the package's program as the installed one.
void leave_swapped(const ApplierFixture& f, const fs::path& new_program = {}) {
    const std::vector<std::string> moved = {"resources", "README.txt", "lib", f.exe};
    fs::create_directories(f.staged / "backup");
    for (const auto& name : moved) fs::rename(f.root / name, f.staged / "backup" / name);
    for (const auto& name : {"resources", "README.txt", "lib"}) fs::rename(f.staged / "stage" / name, f.root / name);
    if (new_program.empty()) {
        fs::rename(f.staged / "stage" / f.exe, f.root / f.exe);
    } else {
        fs::create_hard_link(new_program, f.root / f.exe);
    }
    std::error_code ec;
    const auto id = platform::entry_id(f.root / f.exe, ec);
    ASSERT_TRUE(id);
    test::write_file(f.staged / kJournalFile,
                     canonical_json(Json{{"new", moved}, {"old", moved}, {"newExeInode", id->inode}}));
    test::write_file(f.root / kPendingFile, canonical_json(Json{{"staged", f.staged.string()}}));
}

const Json kInterrupted{{"error", kUpdateInterrupted}, {"rollbackError", nullptr}, {"status", "rolled-back"}};

// The new program itself, started after the kill, is what the recovery moves
// away: it must not go on from the "failed" folder, but start the restored
// program in its place, once.
TEST(UpdateRecovery, ARecoveryThatMovesTheRunningProgramStartsTheRestoredOneInstead) {
    SKIP_WITHOUT_KEY();
    ApplierFixture f;
    leave_swapped(f, fs::path(VELDRA_APP_DIR) / f.exe);
    auto start = f.start_installed();
    ApplierFixture::expect_start_reached_the_windows(start);
    EXPECT_EQ(read_tree(f.root), f.old_tree);
    EXPECT_FALSE(fs::exists(f.root / kPendingFile));
    EXPECT_EQ(f.last_result(), kInterrupted);
    // The restored program ran with the same arguments, and only once.
    EXPECT_EQ(fs::exists(f.starts) ? test::read_file(f.starts) : "", "old --hidden\n");
}

// The new version whose applier was killed holds the folder's gate as that
// applier handed it, exclusively, until it has settled the update: a start
// meanwhile waits, saying so, and moves nothing; once the gate is free, the
// start settles the update, whichever data home it belongs to.
TEST(UpdateRecovery, AStartWaitsWhileTheFolderIsHeldAndThenSettlesWhatWasLeft) {
    SKIP_WITHOUT_KEY();
    ApplierFixture f;
    leave_swapped(f, fs::path(VELDRA_APP_DIR) / f.exe);
    std::error_code ec;
    auto held = platform::FolderGate::open(f.root, kGateFile, ec);
    ASSERT_TRUE(held && held->try_take(platform::FolderLock::Exclusive, ec)) << ec.message();
    test::TempDir other_home;
    std::optional<test::RunResult> start;
    std::thread starting([&] {
        start = test::run_program(f.root / f.exe, {"--hidden"},
                            {{"VELDRA_HOME", other_home.path().string()},
                             {"XDG_RUNTIME_DIR", f.runtime.string()},
                             {"DISPLAY", ""},
                             {"WAYLAND_DISPLAY", ""},
                             {"VELDRA_DIAGNOSTICS", "1"}},
                            f.base / "other-start.log");
    });
    const auto waiting = std::string("Update: ") + kWaitingForUpdate + "\n";
    EXPECT_TRUE(test::eventually(
        [&] { return fs::exists(f.base / "other-start.log") && test::read_file(f.base / "other-start.log") == waiting; },
        std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Still the new program, the old one aside.
    EXPECT_TRUE(fs::equivalent(f.root / f.exe, fs::path(VELDRA_APP_DIR) / f.exe));
    EXPECT_TRUE(fs::exists(f.staged / "backup" / f.exe));
    EXPECT_FALSE(fs::exists(f.staged / kFolderResultFile));

    held.reset();
    starting.join();
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->log.starts_with(waiting)) << start->log;
    EXPECT_EQ(read_tree(f.root), f.old_tree);
    EXPECT_FALSE(fs::exists(f.root / kPendingFile));
    // The outcome belongs to the data home whose update it was.
    EXPECT_EQ(f.last_result(), kInterrupted);
    EXPECT_FALSE(fs::exists(other_home.path() / "updates" / "last-result.json"));
}

// The rollback on its own, over journals and folders set up by hand.
struct Journalled {
    test::TempDir dir;
    fs::path app = dir / "app";
    fs::path staged = dir / "install-1";

    Journalled() {
        fs::create_directories(app);
        fs::create_directories(staged / "backup");
    }
    void journal(const std::string& text) const { test::write_file(staged / kJournalFile, text); }
};

TEST(RollbackUpdate, JournalItCannotTrustMovesNothing) {
    struct Case {
        const char* journal;
        const char* message;
    } cases[] = {
        {R"({"new":"resources","old":[]})", kInvalidJournal},
        {R"({"new":[],"old":[3]})", kInvalidJournal},
        {R"({"old":["resources"]})", kInvalidJournal},
        {R"({"new":["resources","bin"],"old":["resources"]})", kInvalidJournalPath},
        {R"({"new":[],"old":["../resources"]})", kInvalidJournalPath},
    };
    for (const auto& c : cases) {
        Journalled j;
        test::write_file(j.app / "resources" / "new.txt", "new");
        test::write_file(j.staged / "backup" / "resources" / "old.txt", "old");
        j.journal(c.journal);
        const auto app_before = read_tree(j.app);
        auto rolled = rollback_update(j.app, j.staged);
        ASSERT_FALSE(rolled) << c.journal;
        EXPECT_EQ(rolled.error().message, c.message) << c.journal;
        EXPECT_EQ(read_tree(j.app), app_before) << c.journal;
    }
}

TEST(RollbackUpdate, GoesOnPastAFailureAndKeepsTheFirst) {
    Journalled j;
    test::write_file(j.app / "resources" / "v", "new");
    test::write_file(j.app / "README.txt", "new readme");
    test::write_file(j.staged / "backup" / "resources" / "v", "old");
    test::write_file(j.staged / "backup" / "README.txt", "old readme");
    test::write_file(j.staged / "failed" / "resources", "in the way");
    j.journal(R"({"new":["resources","README.txt"],"old":["resources","README.txt"]})");
    auto rolled = rollback_update(j.app, j.staged);
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error().causes, std::vector<std::string>{"resources"});
    EXPECT_EQ(test::read_file(j.app / "README.txt"), "old readme");
    EXPECT_EQ(test::read_file(j.app / "resources" / "v"), "new");
    EXPECT_EQ(test::read_file(j.staged / "backup" / "resources" / "v"), "old");
}

TEST(RollbackUpdate, SwappedProgramComesBackFromWhereverTheSwapStopped) {
    // The new program's identity is journalled before the swap; the old one
    // may stand in "backup" (swap done) or in "stage" (killed between the
    // swap and its move to "backup").
    for (const char* old_holder : {"backup", "stage"}) {
        Journalled j;
        const std::string exe = platform::executable_name("VELDARIS");
        test::write_file(j.app / exe, "new program");
        test::write_file(j.staged / old_holder / exe, "old program");
        std::error_code ec;
        const auto id = platform::entry_id(j.app / exe, ec);
        ASSERT_TRUE(id);
        j.journal(canonical_json(Json{{"new", Json{exe}}, {"old", Json{exe}}, {"newExeInode", id->inode}}));
        auto rolled = rollback_update(j.app, j.staged);
        ASSERT_TRUE(rolled) << rolled.error().full();
        EXPECT_EQ(test::read_file(j.app / exe), "old program") << old_holder;
        EXPECT_EQ(test::read_file(j.staged / "failed" / exe), "new program") << old_holder;
        // Run again (a crash during the first): nothing more moves.
        ASSERT_TRUE(rollback_update(j.app, j.staged));
        EXPECT_EQ(test::read_file(j.app / exe), "old program");
    }
}

TEST(RelaunchName, OnlyTheTwoProgramsMayBeStartedAgain) {
    EXPECT_EQ(allowed_relaunch_exe("VELDARIS"), "VELDARIS");
    EXPECT_EQ(allowed_relaunch_exe("VELDRA"), "VELDRA");
    for (const char* name : {"", "veldaris", "VELDARIS.exe", "../VELDARIS", "update-helper", "lib/VELDARIS"}) {
        EXPECT_FALSE(allowed_relaunch_exe(name)) << name;
    }
}

TEST(RecoverInterruptedUpdates, RollsBackOnlyFoldersLeftHalfDone) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path data = base / "data";
    auto staged_with = [&](const std::string& name, const fs::path& app) {
        const fs::path staged = data / "updates" / name;
        test::write_file(app / "README.txt", "new");
        test::write_file(staged / "backup" / "README.txt", "old");
        test::write_file(staged / "job.json", canonical_json(Json{{"data", data.string()}, {"root", app.string()}}));
        test::write_file(staged / kJournalFile, R"({"new":["README.txt"],"old":["README.txt"]})");
        return staged;
    };
    const auto half_done = staged_with("install-a", base / "app-a");
    const auto finished = staged_with("install-b", base / "app-b");
    test::write_file(finished / kFolderResultFile, R"({"status":"updated","version":"0.8.0"})");
    const auto at_work = staged_with("install-c", base / "app-c");
    std::error_code ec;
    auto held = platform::try_lock_folder(at_work, ec);
    ASSERT_TRUE(held);

    EXPECT_TRUE(recover_interrupted_updates(data));
    EXPECT_EQ(test::read_file(base / "app-a" / "README.txt"), "old");
    EXPECT_EQ(test::read_file(base / "app-b" / "README.txt"), "new");
    EXPECT_EQ(test::read_file(base / "app-c" / "README.txt"), "new");
    const Json interrupted{{"error", kUpdateInterrupted}, {"rollbackError", nullptr}, {"status", "rolled-back"}};
    EXPECT_EQ(read_json_file(half_done / kFolderResultFile).value_or(Json()), interrupted);
    EXPECT_EQ(read_json_file(data / "updates" / "last-result.json").value_or(Json()), interrupted);

    // A data home without updates costs one failed folder open.
    EXPECT_FALSE(recover_interrupted_updates(base / "nowhere"));
}

// An outcome the applier recorded in its journal is what a later start
// writes: "updated" keeps the update, "rolled-back" keeps its reason.
TEST(RecoverInterruptedUpdates, WritesTheOutcomeTheJournalRecorded) {
    const Json updated{{"status", "updated"}, {"version", "0.8.0"}};
    const Json failed{{"error", kNewVersionEnded}, {"rollbackError", "was stuck"}, {"status", "rolled-back"}};
    struct Case {
        Json recorded;
        const char* installed;
        Json written;
    } cases[] = {
        {updated, "new", updated},
        // Rolled back again; the rollback error is the one of now.
        {failed, "old", Json{{"error", kNewVersionEnded}, {"rollbackError", nullptr}, {"status", "rolled-back"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded.dump());
        test::TempDir dir;
        const fs::path base = fs::canonical(dir.path());
        const fs::path data = base / "data";
        const fs::path staged = data / "updates" / "install-a";
        test::write_file(base / "app" / "README.txt", "new");
        test::write_file(staged / "backup" / "README.txt", "old");
        test::write_file(staged / "job.json",
                         canonical_json(Json{{"data", data.string()}, {"root", (base / "app").string()}}));
        test::write_file(staged / kJournalFile,
                         canonical_json(Json{{"new", {"README.txt"}}, {"old", {"README.txt"}}, {"outcome", c.recorded}}));
        EXPECT_TRUE(recover_interrupted_updates(data));
        EXPECT_EQ(test::read_file(base / "app" / "README.txt"), c.installed);
        EXPECT_EQ(read_json_file(data / "updates" / "last-result.json").value_or(Json()), c.written);
        EXPECT_EQ(read_json_file(staged / kFolderResultFile).value_or(Json()), c.written);
        EXPECT_FALSE(recover_interrupted_updates(data));
    }
}

}  // namespace
}  // namespace veldra

namespace veldra {
namespace {

// An application folder whose README an update of the data home "data"
// has swapped, with the folder's record naming that update's staged folder.
struct NamedUpdate {
    test::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path app = base / "app";
    fs::path data = base / "data";
    fs::path staged = data / "updates" / "install-a";

    NamedUpdate() {
        test::write_file(app / "README.txt", "new");
        test::write_file(staged / "backup" / "README.txt", "old");
        test::write_file(staged / "job.json", canonical_json(Json{{"data", data.string()}, {"root", app.string()}}));
        test::write_file(staged / kJournalFile, R"({"new":["README.txt"],"old":["README.txt"]})");
        record(canonical_json(Json{{"staged", staged.string()}, {kPendingManifest, "the new version's app hash"}}));
    }
    void record(const std::string& text) const { test::write_file(app / kPendingFile, text); }
    platform::FolderGate gate() const {
        std::error_code ec;
        auto gate = platform::FolderGate::open(app, kGateFile, ec);
        EXPECT_TRUE(gate) << ec.message();
        return std::move(*gate);
    }
};

// A start of any data home that finds the folder naming an update settles
// it before it holds its share: rolled back from that update's journal, the
// outcome in that update's own data home, the record gone.
TEST(UpdateShare, AStartSettlesTheUpdateTheFolderNamesBeforeItHoldsItsShare) {
    NamedUpdate u;
    auto gate = u.gate();
    // Another data home's start: the update is not its own.
    const auto taken = take_share_after_settling_updates(gate, u.app, u.base / "other-home", nullptr);
    ASSERT_TRUE(taken.held) << taken.error.message() << taken.refusal.value_or("");
    std::error_code ec;
    EXPECT_EQ(test::read_file(u.app / "README.txt"), "old");
    EXPECT_FALSE(fs::exists(u.app / kPendingFile));
    const Json interrupted{{"error", kUpdateInterrupted}, {"rollbackError", nullptr}, {"status", "rolled-back"}};
    EXPECT_EQ(read_json_file(u.data / "updates" / "last-result.json").value_or(Json()), interrupted);
    // Held shared: another start may share it, no applier may take it.
    auto other = u.gate();
    EXPECT_TRUE(other.try_take(platform::FolderLock::Shared, ec));
    other.release();
    EXPECT_FALSE(other.try_take(platform::FolderLock::Exclusive, ec));
}

// A record written before anything moved goes quietly. One that cannot be
// acted on from here is kept, and the start runs nothing: it is told which
// data home's update is unfinished (when the record says) and lets go of the
// gate. Nothing moves either way.
TEST(UpdateShare, ARecordThatCannotBeActedOnStopsTheStartAndStays) {
    const auto garbage = [](NamedUpdate& u) { u.record("\x13\x37 not a record"); };
    const auto fifo = [](NamedUpdate& u) {
        fs::remove(u.app / kPendingFile);
        ASSERT_EQ(::mkfifo((u.app / kPendingFile).c_str(), 0644), 0);
    };
    struct Case {
        const char* name;
        std::function<void(NamedUpdate&)> make;
        bool runs;
        bool names_home;
    } cases[] = {
        {"torn", [](NamedUpdate& u) { u.record("{\"sta"); }, true, false},
        {"torn in the path, zeros after", [](NamedUpdate& u) { u.record(std::string("{\"staged\":\"/tm") + std::string(5, '\0')); },
         true, false},
        {"before the journal", [](NamedUpdate& u) { fs::remove(u.staged / kJournalFile); }, true, false},
        {"garbage", garbage, false, false},
        {"a FIFO", fifo, false, false},
        {"the data home unreachable",
         [](NamedUpdate& u) {
             fs::rename(u.data, u.base / "unmounted");
         },
         false, true},
        {"another folder's",
         [](NamedUpdate& u) {
             test::write_file(u.staged / "job.json",
                              canonical_json(Json{{"data", u.data.string()}, {"root", (u.base / "elsewhere").string()}}));
             fs::create_directories(u.base / "elsewhere");
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NamedUpdate u;
        c.make(u);
        auto gate = u.gate();
        testing::internal::CaptureStderr();
        const auto taken = take_share_after_settling_updates(gate, u.app, u.base / "other-home", nullptr);
        const std::string said = testing::internal::GetCapturedStderr();
        const std::string stuck = taken.refusal.value_or("");
        EXPECT_FALSE(taken.error) << taken.error.message();
        EXPECT_EQ(taken.held, c.runs) << stuck;
        EXPECT_EQ(fs::exists(fs::symlink_status(u.app / kPendingFile)), !c.runs);
        EXPECT_EQ(test::read_file(u.app / "README.txt"), "new");
        if (c.runs) continue;
        EXPECT_TRUE(said.starts_with(std::string("Update: ") + kPendingLost)) << said;
        EXPECT_EQ(stuck.find(u.data.string()) != std::string::npos, c.names_home) << stuck;
        EXPECT_EQ(stuck.find(kReinstallAdvice) != std::string::npos, c.names_home) << stuck;
        // Let go of: the start that shows this holds nothing up.
        auto other = u.gate();
        std::error_code ec;
        EXPECT_TRUE(other.try_take(platform::FolderLock::Exclusive, ec));
    }
}

// The folder installed again over an update that no start can settle (its
// data home gone): every file in place by the manifest, and not the new
// version the update moved in, so starts run it and the record goes. When
// the update's data home comes back, settling the update moves nothing in
// the whole folder. A folder whole as that new version stays unsettled.
TEST(UpdateShare, AFolderInstalledAgainRunsAndTheUpdateNoLongerMovesAnything) {
    struct Case {
        const char* name;
        bool the_new_version;  // else another release
    } cases[] = {{"another release", false}, {"the update's own new version", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NamedUpdate u;
        const fs::path away = u.base / "unmounted";
        fs::rename(u.data, away);
        const std::string readme = c.the_new_version ? "new" : "installed again";
        const std::string manifest =
            canonical_json(Json{{"files", Json::array({Json{{"path", "README.txt"}, {"sha256", sha256_hex(readme)}}})}});
        test::write_file(u.app / "README.txt", readme);
        test::write_file(u.app / "resources" / "app.manifest.json", manifest);
        if (c.the_new_version) {
            u.record(canonical_json(Json{{"staged", u.staged.string()}, {kPendingManifest, sha256_hex(manifest)}}));
        }
        auto gate = u.gate();
        testing::internal::CaptureStderr();
        const auto taken = take_share_after_settling_updates(gate, u.app, u.base / "other-home", nullptr);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(taken.held, !c.the_new_version) << taken.refusal.value_or("");
        EXPECT_EQ(fs::exists(u.app / kPendingFile), c.the_new_version);
        EXPECT_EQ(test::read_file(u.app / "README.txt"), readme);
        if (c.the_new_version) {
            EXPECT_NE(taken.refusal.value_or("").find(kReinstallAdvice), std::string::npos);
            continue;
        }
        gate.release();

        fs::rename(away, u.data);
        EXPECT_TRUE(recover_interrupted_updates(u.data));
        EXPECT_EQ(test::read_file(u.app / "README.txt"), readme);
        EXPECT_EQ(test::read_file(u.staged / "backup" / "README.txt"), "old");
        const Json superseded{{"error", kUpdateSuperseded}, {"rollbackError", nullptr}, {"status", "rolled-back"}};
        EXPECT_EQ(read_json_file(u.data / "updates" / "last-result.json").value_or(Json()), superseded);
    }
}

// The data home whose update it was settles a record no one could read from
// its own journal, and runs; the record goes.
TEST(UpdateShare, TheUpdatesOwnDataHomeSettlesARecordNoOneCouldRead) {
    NamedUpdate u;
    u.record("garbage");
    auto gate = u.gate();
    const auto taken = take_share_after_settling_updates(gate, u.app, u.data, nullptr);
    ASSERT_TRUE(taken.held) << taken.error.message() << taken.refusal.value_or("");
    EXPECT_EQ(test::read_file(u.app / "README.txt"), "old");
    EXPECT_FALSE(fs::exists(u.app / kPendingFile));
    const Json interrupted{{"error", kUpdateInterrupted}, {"rollbackError", nullptr}, {"status", "rolled-back"}};
    EXPECT_EQ(read_json_file(u.data / "updates" / "last-result.json").value_or(Json()), interrupted);
}

// A gate this start can only share (a folder it may not write): it cannot
// settle the update, so it runs nothing and says whose update it is.
TEST(UpdateShare, AGateThatCanOnlyBeSharedStopsTheStart) {
    NamedUpdate u;
    std::error_code ec;
    auto made = platform::FolderGate::open(u.app, kGateFile, ec);
    ASSERT_TRUE(made);
    // Only shared: a write lock on a descriptor opened for reading is
    // refused. Handed over as a start is handed its gate, at its number.
    const int saved = ::fcntl(platform::kInheritedGateFd, F_DUPFD_CLOEXEC, 10);
    const int fd = ::open((u.app / kGateFile).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, platform::kInheritedGateFd), platform::kInheritedGateFd);
    if (fd != platform::kInheritedGateFd) ::close(fd);
    std::string stuck;
    {
        auto gate = platform::FolderGate::inherited(u.app, kGateFile);
        ASSERT_TRUE(gate);
        testing::internal::CaptureStderr();
        const auto taken = take_share_after_settling_updates(*gate, u.app, u.base / "other-home", nullptr);
        EXPECT_FALSE(taken.held);
        stuck = taken.refusal.value_or("");
        (void)testing::internal::GetCapturedStderr();
    }
    if (saved >= 0) {
        ::dup2(saved, platform::kInheritedGateFd);
        ::close(saved);
    }
    EXPECT_NE(stuck.find(u.data.string()), std::string::npos) << stuck;
    EXPECT_TRUE(fs::exists(u.app / kPendingFile));
    EXPECT_EQ(test::read_file(u.app / "README.txt"), "new");
}

// While an update holds the folder, a start waits, saying so once.
TEST(UpdateShare, AStartWaitsWhileAnUpdateHoldsTheFolder) {
    NamedUpdate u;
    fs::remove(u.app / kPendingFile);
    auto applier = u.gate();
    std::error_code ec;
    ASSERT_TRUE(applier.try_take(platform::FolderLock::Exclusive, ec));
    std::atomic<int> told{0};
    std::atomic<bool> held{false};
    std::thread start([&] {
        auto gate = u.gate();
        held = take_share_after_settling_updates(gate, u.app, u.data, [&] { ++told; }).held;
    });
    EXPECT_TRUE(test::eventually([&] { return told == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(held);
    applier.release();
    start.join();
    EXPECT_TRUE(held);
    EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace veldra
