// The update controller: when an update may be applied, its refusals and
// transitions, the single apply, the shell's silence and its "update-error".
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <functional>
#include <thread>

#include "backend/core/bridge.hpp"
#include "backend/updates/update_app.hpp"
#include "backend/util/files.hpp"
#include "support/stand_ins.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The refusal start_update_download gives when applying is not safe right now.
constexpr const char* kNotSafe = "Tạm dừng phát và chờ căn AI xong để cập nhật.";
// The error the status gets when the shell never answers an apply.
constexpr const char* kApplyTimedOut = "Không mở được trình cập nhật. Hãy thử lại.";

TEST(CanApplyUpdate, NeedsPausedPlaybackNoBusyTrackAndAnIdleAi) {
    struct Case {
        const char* name;
        std::function<void(UpdateApp&)> setup;
        bool safe;
    };
    // Every case starts from a fresh UpdateApp, so each setup changes exactly one thing from the
    // safe baseline of paused playback and an idle AI. "paused" must be exactly `true`. A missing
    // value or a non-boolean counts as unsafe.
    const std::vector<Case> cases = {
        {"paused and idle", [](UpdateApp&) {}, true},
        {"playing", [](UpdateApp& u) { u.set_playback("paused", false); }, false},
        {"paused missing", [](UpdateApp& u) { u.set_playback("paused", nullptr); }, false},
        {"paused not a boolean", [](UpdateApp& u) { u.set_playback("paused", 1); }, false},
        {"finished tracks", [](UpdateApp& u) { u.add_track("a", "done", true); u.add_track("b", "error", false); },
         true},
        {"queued track", [](UpdateApp& u) { u.add_track("a", "queued", true); }, false},
        {"downloading track", [](UpdateApp& u) { u.add_track("a", "downloading", true); }, false},
        // A draft is not in the play queue, but its job runs all the same.
        {"aligning draft", [](UpdateApp& u) { u.add_track("a", "done", true); u.add_track("b", "aligning", false); },
         false},
        {"AI installing", [](UpdateApp& u) { u.app.state->ai->patch_ai_status(Json{{"status", "installing"}}); },
         false},
        {"GPU preparing", [](UpdateApp& u) { u.app.state->ai->patch_ai_status(Json{{"gpuStatus", "preparing"}}); },
         false},
        {"GPU ready", [](UpdateApp& u) { u.app.state->ai->patch_ai_status(Json{{"gpuStatus", "ready"}}); }, true},
    };
    for (const auto& c : cases) {
        UpdateApp u;
        c.setup(u);
        // Each case builds a new UpdateApp, so no state leaks from one case into the next.
        EXPECT_EQ(u.controller->can_apply_update(), c.safe) << c.name;
    }
    TempDir dir;
    // A controller made alone, not linked to an app's playback and tracks, never reports it safe
    // to apply.
    EXPECT_FALSE(new_update_controller(dir / "app", dir.path())->can_apply_update()) << "not linked";
}

// Each refused action must return its error text and leave the whole status snapshot untouched.
TEST(UpdateController, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(UpdateApp&)> setup;
        std::function<Status(UpdateController&)> action;
        std::string error;
    };
    const auto check = [](UpdateController& c) { return c.start_update_check(); };
    const auto install = [](UpdateController& c) { return c.start_update_download(); };
    // A check is refused with the same text whether the update is "ready" or already "applying".
    // An install needs a checked release, and a "current" answer with a null release counts as
    // none.
    const std::vector<Case> cases = {
        {"check while ready", [](UpdateApp& u) { u.stage(); }, check, "Bản cập nhật đã sẵn sàng."},
        {"check while applying",
         [](UpdateApp& u) { u.controller->patch_update_status(Json{{"status", "applying"}}); }, check,
         "Bản cập nhật đã sẵn sàng."},
        {"check while an operation runs", [](UpdateApp& u) { (void)u.controller->begin_update_operation(); }, check,
         "Đang xử lý cập nhật."},
        {"install without a checked release", [](UpdateApp&) {}, install, "Hãy kiểm tra phiên bản trước."},
        {"install after \"current\"",
         [](UpdateApp& u) { u.controller->patch_update_status(Json{{"release", nullptr}, {"status", "current"}}); },
         install, "Hãy kiểm tra phiên bản trước."},
        {"install staged while playing",
         [](UpdateApp& u) {
             u.stage();
             u.set_playback("paused", false);
         },
         install, kNotSafe},
        {"install staged while a track aligns",
         [](UpdateApp& u) {
             u.stage();
             u.add_track("a", "aligning", false);
         },
         install, kNotSafe},
        {"install staged while applying",
         [](UpdateApp& u) {
             u.stage();
             u.controller->patch_update_status(Json{{"status", "applying"}});
         },
         install, "Đang cài bản cập nhật."},
        {"second operation", [](UpdateApp& u) { (void)u.controller->begin_update_operation(); },
         [](UpdateController& c) -> Status {
             // begin_update_operation returns a token, so this adapts its failure into the Status
             // the table compares.
             auto token = c.begin_update_operation();
             if (!token) return fail(std::move(token.error()));
             return {};
         },
         "Đang xử lý cập nhật."},
    };
    for (const auto& c : cases) {
        UpdateApp u;
        c.setup(u);
        const Json before = u.status();
        EXPECT_EQ(error_of(c.action(*u.controller)), c.error) << c.name;
        EXPECT_TRUE(json_equal(u.status(), before)) << c.name << ": " << u.status().dump();
    }
}

TEST(UpdateController, CheckStartsFromEveryStateButReadyAndApplying) {
    // The old error and status are replaced by the check's own outcome from each of these states.
    for (const char* from : {"idle", "available", "current", "check-error", "error"}) {
        UpdateApp u;
        u.controller->patch_update_status(Json{{"error", "old"}, {"status", from}});
        ASSERT_OK(u.controller->start_update_check());
        // This build has no release service, so the check ends at once.
        ASSERT_TRUE(eventually([&] { return u.status().value("status", "") == "check-error"; })) << from;
        EXPECT_EQ(u.status()["error"], kUpdatesNotConfigured) << from;
        // The ended check has freed the operation slot, so a new operation may begin.
        EXPECT_OK(u.controller->begin_update_operation());
    }
}

TEST(UpdateController, OperationSlot) {
    UpdateApp u;
    const Json before = u.status();
    // Cancelling with no operation running must change nothing in the status.
    u.controller->cancel_update_operation();  // nothing running: nothing happens
    EXPECT_TRUE(json_equal(u.status(), before));

    auto token = u.controller->begin_update_operation();
    ASSERT_OK(token);
    u.controller->cancel_update_operation();
    // Cancel only marks the running operation's token as cancelled.
    EXPECT_TRUE(token->is_cancelled());
    // Cancelling does not free the slot; the operation does when it ends.
    EXPECT_EQ(error_of(u.controller->begin_update_operation()), "Đang xử lý cập nhật.");
    u.controller->end_update_operation();
    auto next = u.controller->begin_update_operation();
    ASSERT_OK(next);
    // A new operation gets a fresh token, not the cancelled one.
    EXPECT_FALSE(next->is_cancelled());
}

TEST(UpdateController, ApplyHandsTheStagedFolderToTheShellOnce) {
    UpdateApp u;
    u.stage();
    constexpr int kCallers = 8;
    // The barrier releases all eight callers together, so they race on the same staged update.
    std::barrier start(kCallers);
    std::atomic<int> succeeded = 0;
    std::vector<std::string> errors(kCallers);
    testing::internal::CaptureStdout();
    {
        // jthreads join when this block ends, so every caller has finished before stdout is read.
        std::vector<std::jthread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                start.arrive_and_wait();
                auto applied = u.controller->start_update_download();
                if (applied) ++succeeded;
                else errors[i] = applied.error().message;
            });
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(succeeded.load(), 1);
    // Losers either saw no error or the "already installing" refusal, so none of them may fail in
    // any other way.
    for (const auto& e : errors) EXPECT_TRUE(e.empty() || e == "Đang cài bản cập nhật.") << e;
    // The shell protocol line is kRpcPrefix, then canonical JSON with sorted keys ("job" before
    // "type"), then a newline. The staged folder is install-1 under the app's updates folder.
    const std::string line = std::string(kRpcPrefix) +
                             canonical_json(Json{{"job", (u.app.dir / "updates" / "install-1").string()},
                                                 {"type", "apply_update"}}) +
                             "\n";
    // Equality proves exactly one apply line was printed.
    EXPECT_EQ(out, line);
    EXPECT_EQ(u.status().value("status", ""), "applying");
    EXPECT_TRUE(u.status()["error"].is_null());
}

TEST(UpdateController, ApplyWithoutAnAnswerFallsBackToReady) {
    // 1500 ms is the wait for the shell's answer here.
    UpdateApp u(1500ms);
    u.stage();
    testing::internal::CaptureStdout();
    ASSERT_OK(u.controller->start_update_download());
    // Timeline: the first apply starts at 0 ms and the second at about 500 ms. At 1750 ms the
    // status must still be "applying", because the first wait would have run out at 1500 ms. Only
    // the second wait, ending near 2000 ms, may fall back to "ready".
    std::this_thread::sleep_for(500ms);
    // The shell failed once; the second apply gets a full wait of its own.
    u.controller->patch_update_status(Json{{"error", "x"}, {"status", "ready"}});
    ASSERT_OK(u.controller->start_update_download());
    std::this_thread::sleep_for(1250ms);
    EXPECT_EQ(u.status().value("status", ""), "applying");
    ASSERT_TRUE(eventually([&] { return u.status().value("status", "") == "ready"; }));
    EXPECT_EQ(u.status()["error"], kApplyTimedOut);
    (void)testing::internal::GetCapturedStdout();
}

TEST(UpdateController, LastResultComesFromTheDataHome) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"result", R"({"status":"updated","version":"0.7.0"})", Json{{"status", "updated"}, {"version", "0.7.0"}}},
        {"invalid JSON", "{\"status\":", nullptr},
        {"missing", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The result file is read from the data home's updates folder (the second constructor
        // argument), not from the app folder.
        if (c.file) write_file(dir / "updates" / "last-result.json", *c.file);
        // The file is read when the controller is constructed, so a snapshot right after it shows
        // the result.
        const Json status = new_update_controller(dir / "app", dir.path())->update_status_snapshot();
        EXPECT_TRUE(json_equal(status["lastResult"], c.expected)) << c.name;
        EXPECT_EQ(status.value("status", ""), "idle");
        EXPECT_EQ(status.value("currentVersion", ""), kAppVersion);
    }
}

// Read when the controller is made, during start-up: what stands there in
// place of the file counts as no result, at once.
TEST(UpdateController, LastResultThatIsNoFileOfItsSizeCountsAsNone) {
    for (const auto& c : kStandIns) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "updates" / "last-result.json";
        plant(file, c.kind, kJsonFileLimit);
        // Constructing the controller must return promptly even when the planted path cannot be
        // read as a plain file.
        const Json status = answered_promptly(
            file, [&] { return new_update_controller(dir / "app", dir.path())->update_status_snapshot(); });
        EXPECT_TRUE(status["lastResult"].is_null()) << status.dump();
        EXPECT_EQ(status.value("status", ""), "idle");
    }
}

TEST(ShellUpdateError, PutsTheUpdateBackToReady) {
    struct Case {
        std::string line;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"type":"update-error","error":"Không chạy được trình cập nhật."})", "Không chạy được trình cập nhật."},
        {R"({"type":"update-error"})", ""},
        {R"({"error":5,"type":"update-error"})", ""},
    };
    for (const auto& c : cases) {
        UpdateApp u;
        u.stage();
        // Starts from "applying", as it would be after the apply line went to the shell.
        u.controller->patch_update_status(Json{{"error", nullptr}, {"status", "applying"}});
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The CRLF ending must be accepted as one line.
        const std::string input = c.line + "\r\n";
        ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        CancellationToken shutdown;
        listen_backend_stdin(fds[0], u.controller, shutdown);
        ::close(fds[0]);
        EXPECT_EQ(u.status().value("status", ""), "ready") << c.line;
        // A missing or non-string "error" becomes the empty string, not null.
        EXPECT_EQ(u.status()["error"], c.error) << c.line;
        // End of input on stdin is taken as shutdown, so the listener cancels the given token.
        EXPECT_TRUE(shutdown.is_cancelled());
    }
}

}  // namespace
}  // namespace veldra::test
