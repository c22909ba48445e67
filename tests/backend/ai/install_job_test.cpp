// The install job: its refusals that need no pack, and whole installs from
// a loopback server with a stand-in interpreter answering the probe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "backend/ai/install_job.hpp"
#include "backend/util/files.hpp"
#include "platform/process.hpp"
#include "backend/ai/ai_fixture.hpp"
#include "support/result_checks.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using test::Member;
using test::Pack;
using test::unix_file;

// The pack's interpreter: answers the probe for the device it was asked about.
constexpr const char* kInterpreter = R"(#!/bin/sh
while [ $# -gt 0 ]; do
  if [ "$1" = --device ]; then device=$2; fi
  shift
done
printf 'VELDRA_PROBE:{"device":"%s"}\n' "$device"
)";

// The platform's file name for ffmpeg. It builds both the runtime path and the engine path, and it
// is the only name expected beside the placed program.
const std::string kFfmpeg = platform::executable_name("ffmpeg");

// Names of the direct children of `folder`, not recursive. Tests compare whole sets, so any extra
// leftover folder shows up as a failure.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

// Extends the AI fixture with a runtime ffmpeg, a way to serve a full two-archive pack for a
// revision, and a cpu install run to its end. Each test builds its own fixture, so folders and
// server request counts start fresh.
struct InstallFixture : test::AiFixture {
    // Where the install is expected to take ffmpeg from. The "none in the runtime folder" case
    // removes it before installing.
    fs::path runtime_ffmpeg = dir / "runtime" / kFfmpeg;

    // A shell script takes ffmpeg's place, so its bytes can be compared with the placed copy
    // afterwards.
    InstallFixture() { test::write_sh(runtime_ffmpeg, "echo runtime ffmpeg\n"); }

    // Serves the core and model archives of `revision` (their digests differ
    // from every other revision's) and delivers them; `model_extra` goes
    // into the model archive too.
    void serve(const std::string& revision, const std::vector<Member>& model_extra = {}) {
        // The core archive carries the probe-answering script as an executable regular file (mode
        // 0100755). Its revision.txt makes the core's digest differ for each revision.
        Pack core;
        core.add(unix_file("python/bin/python3", kInterpreter, 0100755));
        core.add(Member{"revision.txt", revision});
        // This model archive's list is named pack.json. The weights file named after the revision
        // makes the model's digest differ for each revision.
        Pack model;
        model.list_entry = "pack.json";
        model.add(Member{"ai/portable_worker.py", "print('worker')\n"});
        model.add(Member{"ai/probe.py", "print('probe')\n"});
        model.add(Member{"models/" + revision + ".bin", "weights of " + revision});
        for (const auto& m : model_extra) model.add(m);
        // Archives are written to scratch files only so their bytes can be read back for the
        // server. They are removed again before delivery, so no scratch file lingers in the
        // fixture folder.
        core.write(dir / "scratch-core.zip");
        model.write(dir / "scratch-model.zip");
        // The delivery record names the revision and, for each artifact, what served_artifact
        // returns for a path under "/<revision>/". Each revision therefore gets its own URLs.
        Json delivery{{"revision", revision},
                      {"artifacts",
                       {{"core", test::served_artifact(server, "/" + revision + "/core.zip",
                                                       test::read_file(dir / "scratch-core.zip"))},
                        {"model", test::served_artifact(server, "/" + revision + "/model.zip",
                                                        test::read_file(dir / "scratch-model.zip"))}}}};
        fs::remove(dir / "scratch-core.zip");
        fs::remove(dir / "scratch-model.zip");
        deliver(std::move(delivery));
    }

    // Always asks for the "cpu" device with a token that is never cancelled, and drives the job
    // until it yields its final result.
    Result<AiInstall> install() { return test::run_to_end(run_ai_install_job(manager, "cpu", CancellationToken())); }

    fs::path ai() const { return dir / "ai"; }
};

// Both artifacts carry the same bytes and so share a digest. The job refuses the delivery with the
// message below, the server sees no request at all, and the manager's status turns to error with
// that same message.
TEST(AiInstallJob, ADeliveryWhoseArchivesShareADigestIsRefusedBeforeAnyDownload) {
    test::AiFixture f;
    const std::string blob = "same bytes";
    Json core = test::served_artifact(f.server, "/core.zip", blob);
    Json model = test::served_artifact(f.server, "/model.zip", blob);
    f.deliver(Json{{"revision", "r1"}, {"artifacts", {{"core", core}, {"model", model}}}});
    auto result = test::run_to_end(run_ai_install_job(f.manager, "cpu", CancellationToken()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Thiếu phiên bản bộ AI.");
    EXPECT_EQ(f.server.request_count(), 0u);
    // The refusal is recorded in the status snapshot, unlike the cancelled run further down, which
    // leaves the status alone.
    const Json status = f.manager->ai_status_snapshot();
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["error"], "Thiếu phiên bản bộ AI.");
}

// With no deliver call the fixture holds no delivery record. Even the "auto" device then fails
// with the message below.
TEST(AiInstallJob, WithoutADeliveryRecordNothingStarts) {
    test::AiFixture f;
    auto result = test::run_to_end(run_ai_install_job(f.manager, "auto", CancellationToken()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Chưa có cấu hình bộ AI.");
}

// The token is cancelled before the job starts. The job fails with the stop message, and the
// status snapshot is unchanged when compared as a whole.
TEST(AiInstallJob, ACancelledWaitForTheLockLeavesTheStatusAlone) {
    test::AiFixture f;
    CancellationToken cancelled;
    cancelled.cancel();
    const Json before = f.manager->ai_status_snapshot();
    auto result = test::run_to_end(run_ai_install_job(f.manager, "cpu", cancelled));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Đã dừng.");
    EXPECT_EQ(f.manager->ai_status_snapshot(), before);
}

// Revisions named like the staging- and gpu- working folders, including ones carrying a fresh
// uuid, must still be installed into ai/<revision> and kept rather than swept. The first install
// makes exactly two requests, one per archive. The second makes none.
TEST(AiInstallJob, AnInstalledPackIsUsedAgainWithoutARequestWhateverItsRevisionIsCalled) {
    // Revisions that look like the names of an install's own working folders.
    for (const std::string& revision :
         std::vector<std::string>{"r1", "gpu-r1", "staging-1", "staging-" + fresh_uuid(), "gpu-" + fresh_uuid()}) {
        SCOPED_TRACE(revision);
        // A fresh fixture for each revision, so its request count starts at zero.
        InstallFixture f;
        f.serve(revision);
        auto first = f.install();
        ASSERT_OK(first);
        EXPECT_EQ(first->folder, f.ai() / revision);
        const auto requests = f.server.request_count();
        EXPECT_EQ(requests, 2u);

        // The second run finds installed.json in the revision folder and reports ready without
        // downloading anything.
        auto again = f.install();
        ASSERT_OK(again);
        EXPECT_EQ(again->folder, f.ai() / revision);
        EXPECT_EQ(f.server.request_count(), requests);
        EXPECT_TRUE(fs::exists(f.ai() / revision / "installed.json"));
        EXPECT_EQ(f.manager->ai_status_snapshot()["status"], "ready");
    }
}

// Leftovers follow the forms "staging-<uuid>", "gpu-<uuid>" and "<revision>.previous-<uuid>".
// Names that only resemble them must survive with their content: a non-uuid suffix, text after the
// uuid, or a uuid missing its first character.
TEST(AiInstallJob, LeftoversOfEarlierInstallsAreSweptAndNothingElse) {
    InstallFixture f;
    f.serve("r1");
    const std::vector<std::string> leftovers = {"staging-" + fresh_uuid(), "gpu-" + fresh_uuid(),
                                                "r1.previous-" + fresh_uuid(), "r0.previous-" + fresh_uuid()};
    // Named like them, but not as an install names its folders.
    const std::vector<std::string> kept = {"staging-notes", "gpu-r9", "gpu-" + fresh_uuid() + "-x",
                                           "staging-" + fresh_uuid().substr(1), "r1.previous-notes"};
    // Each folder gets a file, so a sweep that removes the folder, or touches its content, can be
    // detected.
    for (const auto& name : leftovers) test::write_file(f.ai() / name / "file", "left");
    for (const auto& name : kept) test::write_file(f.ai() / name / "file", "mine");
    ASSERT_OK(f.install());
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(f.ai() / name)) << name;
    for (const auto& name : kept) EXPECT_EQ(test::read_file(f.ai() / name / "file"), "mine") << name;
}

// Three cases. In the first, ffmpeg comes only from the runtime folder. In the second, a copy the
// archive carries at apps/ra-vo/runtime is replaced by the runtime one. In the third, with no
// runtime ffmpeg, the install fails with the OS's missing-file text.
TEST(AiInstallJob, TheRuntimesFfmpegIsPlacedInTheEngine) {
    struct Case {
        const char* name;
        bool archive_has_one;
        bool runtime_has_one;
        std::string error;  // "" for success
    };
    const std::vector<Case> cases = {
        {"linked from the runtime folder", false, true, ""},
        {"one carried by the archive is replaced", true, true, ""},
        {"none in the runtime folder", false, false, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFixture f;
        std::vector<Member> extra;
        // The packed copy is made an executable regular file, so the case shows it being replaced
        // rather than merely absent.
        if (c.archive_has_one) extra.push_back(unix_file("apps/ra-vo/runtime/" + kFfmpeg, "packed ffmpeg", 0100755));
        f.serve("r1", extra);
        if (!c.runtime_has_one) fs::remove(f.runtime_ffmpeg);
        auto installed = f.install();
        const fs::path placed = f.ai() / "r1" / "engine/apps/ra-vo/runtime" / kFfmpeg;
        // On failure the ai folder holds only downloads and r1, with no installed.json in r1. This
        // shows that no working folder stays behind and nothing half-done is marked as installed.
        if (!c.error.empty()) {
            EXPECT_EQ(test::error_of(installed), c.error);
            EXPECT_EQ(names_in(f.ai()), (std::set<std::string>{"downloads", "r1"}));
            EXPECT_FALSE(fs::exists(f.ai() / "r1" / "installed.json"));
            continue;
        }
        ASSERT_OK(installed);
        // Equal content holds whether the engine gets a copy or a link, since reading through a
        // link yields the runtime file's bytes.
        EXPECT_EQ(test::read_file(placed), test::read_file(f.runtime_ffmpeg));
        // stat follows links, so the owner-execute bit checked belongs to whatever placed resolves
        // to.
        struct stat st {};
        ASSERT_EQ(::stat(placed.c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IXUSR, 0u);
        // Nothing but the program is left beside it.
        EXPECT_EQ(names_in(placed.parent_path()), std::set<std::string>{kFfmpeg});
    }
}

// Three kinds of folder must survive every install: a plain folder, a revision-like folder with no
// installed.json, and one whose installed.json names another revision. Meanwhile each new
// revision's folder replaces the previous revision's.
TEST(AiInstallJob, AnInstalledRevisionReplacesTheEarlierOnesAndNothingElse) {
    InstallFixture f;
    // Not packs this system installed: kept whatever revisions come and go.
    test::write_file(f.ai() / "notes" / "readme.txt", "mine");
    test::write_file(f.ai() / "r0" / "engine" / "half.bin", "no record");
    test::write_file(f.ai() / "r9" / "installed.json", R"({"revision":"r8"})");
    // downloads is created by the install itself and stays alongside the other folders.
    const std::set<std::string> others = {"downloads", "notes", "r0", "r9"};
    // r1 is the fixture's empty pack folder until it is installed.
    for (const std::string revision : {"r1", "r2", "gpu-r3"}) {
        SCOPED_TRACE(revision);
        f.serve(revision);
        ASSERT_OK(f.install());
        std::set<std::string> expected = others;
        expected.insert(revision);
        EXPECT_EQ(names_in(f.ai()), expected);
        // The pack just installed must match the manager's current delivery record.
        EXPECT_TRUE(check_installed_ai_pack(*f.manager, f.manager->delivery()->record));
    }
    EXPECT_EQ(test::read_file(f.ai() / "notes" / "readme.txt"), "mine");

    // A revision that fails to install leaves the installed one alone.
    f.serve("r4");
    // The r4 model archive answers 404. The install fails, gpu-r3 keeps its installed.json, and
    // neither r4 nor any working folder is left.
    f.server.script("/r4/model.zip", {{.status = 404}});
    ASSERT_FALSE(f.install());
    std::set<std::string> expected = others;
    expected.insert("gpu-r3");
    EXPECT_EQ(names_in(f.ai()), expected);
    EXPECT_TRUE(fs::exists(f.ai() / "gpu-r3" / "installed.json"));
}

}  // namespace
}  // namespace veldra
