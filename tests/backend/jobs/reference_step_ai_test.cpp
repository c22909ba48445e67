// "video" jobs run by the AI pack's worker: the rerun on the CPU after a GPU
// run fails, what stops it, the switch to the CPU after a GPU run whose own
// preparation did not hold, and the install progress relayed onto the track
// while the pack is being prepared.
#include "backend/jobs/reference_step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "backend/ai/ai_fixture.hpp"
#include "backend/jobs/job_queue.hpp"
#include "backend/jobs/result_cache.hpp"
#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "jobs_fixture.hpp"
#include "platform/http_client.hpp"
#include "support/case_names.hpp"
#include "support/reference_standin.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::JobsApp;
using test::json;

constexpr const char* kLyrics = "[00:01.00]a\n[00:02.00]b\n[00:03.00]c\n";
constexpr const char* kGpuIssue = "Không dùng được GPU; đang dùng CPU.";
constexpr const char* kUnfinished = "Bộ căn chưa hoàn thành. Mốc đã duyệt được giữ nguyên. ";

// A backend whose AI manager holds a delivery record for revision "r1" with
// the pack installed in full (its GPU runtime proven), so starting the
// worker fetches nothing and an "auto" device choice gives "cuda". The
// pack's worker is the reference stand-in behind the pack's interpreter;
// the interpreter picks the behaviour of the n-th start from
// "behaviour-<n>.json" (none: the stand-in's defaults).
struct AiStepApp : JobsApp {
    test::ArtifactServer server;
    fs::path pack;
    fs::path here = dir / "standin";
    fs::path media = dir / "media" / "song.mp4";

    AiStepApp() {
        auto& ai = *state->ai;
        ai.set_blocking_pool(state->blocking);
        pack = ai.ai_root() / "r1";
        const Json core = test::served_artifact(server, "/core.zip", "core archive");
        const Json model = test::served_artifact(server, "/model.zip", "model archive");
        const Json cuda = test::served_artifact(server, "/cuda.zip", "cuda archive");
        platform::HttpClientOptions options;
        options.connect_timeout = 2s;
        auto client = platform::HttpClient::create(options);
        EXPECT_TRUE(client.has_value());
        ai.set_delivery(std::make_shared<AiDelivery>(AiDelivery{
            Json{{"revision", "r1"}, {"artifacts", {{"core", core}, {"model", model}, {"cuda", cuda}}}},
            client ? std::move(*client) : nullptr}));
        EXPECT_OK(write_json_atomic(pack / "installed.json",
                                    Json{{"revision", "r1"},
                                         {"core", core["sha256"]},
                                         {"model", model["sha256"]},
                                         {"cpu", {{"device", "cpu"}}},
                                         {"cuda", cuda["sha256"]},
                                         {"gpu", {{"device", "cuda"}}}}));

        fs::create_directories(here);
        test::write_sh(pack / kAiInterpreter,
                       "here='" + here.string() + "'\n"
                       "n=1\n"
                       "if [ -f \"$here/count\" ]; then n=$(( $(cat \"$here/count\") + 1 )); fi\n"
                       "echo $n > \"$here/count\"\n"
                       "rm -f \"$here/behaviour.json\"\n"
                       "if [ -f \"$here/behaviour-$n.json\" ]; then\n"
                       "  cp \"$here/behaviour-$n.json\" \"$here/behaviour.json\"\n"
                       "fi\n"
                       "exec /usr/bin/python3 \"$@\"\n");
        std::string worker = test::kReferenceStandIn;
        const auto put = [&](std::string_view key, const std::string& value) {
            worker.replace(worker.find(key), key.size(), Json(value).dump());
        };
        put("%ROLE%", "video");
        put("%HERE%", here.string());
        test::write_file(pack / "engine" / "ai" / "portable_worker.py", worker);

        test::write_file(media, "video bytes");
        start_queue();
    }

    Json add(const std::string& id, Json extra = Json::object()) {
        Json track{{"media", media.string()}, {"originalLrc", kLyrics}, {"alignmentMode", "video"}, {"duration", 120}};
        merge_json_object(track, extra);
        return add_track(id, track);
    }

    void prefer_device(const std::string& device) {
        std::lock_guard lock(state->store_mutex);
        state->store.settings["aiDevice"] = device;
    }

    // What the worker does on its n-th start (from 1).
    void behave_start(int n, const Json& behaviour) {
        test::write_file(here / ("behaviour-" + std::to_string(n) + ".json"), behaviour.dump());
    }
    void release() { test::write_file(here / "release", ""); }

    // One entry per worker start, in start order.
    std::vector<Json> starts() const { return test::standin_starts(here); }

    Json ai_status() const { return state->ai->ai_status_snapshot(); }
};

// The value after `name` in a start's arguments.
std::string arg_after(const Json& start, const std::string& name) {
    const auto& args = start["args"];
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1].get<std::string>();
    }
    return "<none>";
}

bool saw_stage(const std::vector<Json>& seen, const std::string& stage) {
    return std::ranges::any_of(seen, [&](const Json& p) { return p.is_object() && p.value("stage", "") == stage; });
}

fs::path path_of(const Json& text) { return fs::path(text.get<std::string>()); }

// A GPU run that exits non-zero is run again on the CPU: the request is
// rewritten to point at the sibling "-cpu" folder, the progress says so, and
// the result of that folder is the one kept. Later jobs stay on the CPU.
TEST(ReferenceStepAi, AFailedGpuRunIsRunAgainOnTheCpuIntoASiblingFolder) {
    AiStepApp app;
    app.behave_start(1, {{"exit", 1}, {"stderr", "CUDA error: out of memory\n"}, {"no_result", true}});
    app.behave_start(2, {{"hold", true}});
    app.add("t1");
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));

    // The rerun holds until its label has been seen on the track. Two
    // interpreter starts: give a loaded machine time.
    ASSERT_TRUE(test::eventually([&] { return app.starts().size() == 2; }, 30s)) << app.track("t1")["error"];
    ASSERT_TRUE(test::eventually(
        [&] { return app.track("t1")["workflowProgress"].value("stage", "") == "cpu_fallback"; }));
    EXPECT_EQ(app.track("t1")["workflowProgress"]["label"], "Đang căn bằng CPU");
    app.release();
    ASSERT_TRUE(app.wait_done("t1"));
    Json t = app.track("t1");
    ASSERT_EQ(t["status"], "review") << t["error"];

    auto starts = app.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(arg_after(starts[0], "--device"), "cuda");
    EXPECT_EQ(arg_after(starts[1], "--device"), "cpu");
    const fs::path run = path_of(starts[0]["request"]["output"]);
    const fs::path cpu = run.string() + "-cpu";
    EXPECT_EQ(run.parent_path(), app.work("t1"));
    // Both starts read the one request file, which stays in the first folder.
    EXPECT_EQ(arg_after(starts[0], "--request"), (run / "request.json").string());
    EXPECT_EQ(arg_after(starts[1], "--request"), (run / "request.json").string());
    EXPECT_EQ(starts[1]["request"]["output"], cpu.string());
    EXPECT_EQ(read_json_file(run / "request.json")->at("output"), cpu.string());
    EXPECT_FALSE(fs::exists(cpu / "request.json"));
    EXPECT_TRUE(fs::exists(cpu / "app-result.json"));
    EXPECT_FALSE(fs::exists(run / "app-result.json"));

    EXPECT_NE(test::read_file(app.work("t1") / "reference.log").find("CUDA error"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(app.work("t1") / "reference-cpu.log"));
    EXPECT_EQ(t["referenceReport"]["outputDir"], cpu.string());
    EXPECT_EQ(t["referenceReport"]["alignmentDevice"], "cpu");
    EXPECT_EQ(t["referenceReport"]["resultReused"], false);
    EXPECT_EQ(t["cues"].size(), 3u);
    EXPECT_EQ(t["referenceIdentity"]["lrc_sha256"], sha256_hex(test::read_file(app.work("t1") / "original.lrc")));
    // Runs of the pack keep no result cache.
    EXPECT_FALSE(fs::exists(app.work("t1") / std::string(kResultCacheFile)));

    Json status = app.ai_status();
    EXPECT_EQ(status["device"], "cpu");
    EXPECT_EQ(status["gpuIssue"], kGpuIssue);
    const auto seen = app.progress_seen("t1");
    EXPECT_TRUE(saw_stage(seen, "reading_video_lyrics"));
    EXPECT_TRUE(saw_stage(seen, "cpu_fallback"));

    // The GPU is not tried again in this run of the backend.
    Json again = app.run_job("t1", "align");
    ASSERT_EQ(again["status"], "review") << again["error"];
    ASSERT_EQ(app.starts().size(), 3u);
    EXPECT_EQ(arg_after(app.starts()[2], "--device"), "cpu");
    EXPECT_FALSE(path_of(again["referenceReport"]["outputDir"]).filename().string().ends_with("-cpu"));
}

// A GPU run stopped by the user is not run again, and the GPU stays chosen.
TEST(ReferenceStepAi, ACancelledGpuRunIsNotRunAgain) {
    AiStepApp app;
    app.behave_start(1, {{"hold", true}, {"exit", 1}});
    app.add("t1");
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
    ASSERT_TRUE(test::eventually([&] { return app.starts().size() == 1; }));
    const int pid = app.starts()[0]["pid"];
    ASSERT_OK(cancel_track_job(*app.state, "t1"));
    ASSERT_TRUE(app.wait_done("t1", 10s));
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); })) << pid;

    Json t = app.track("t1");
    EXPECT_EQ(t["status"], "cancelled");
    EXPECT_FALSE(t.contains("referenceReport"));
    auto starts = app.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(arg_after(starts[0], "--device"), "cuda");
    const fs::path run = path_of(starts[0]["request"]["output"]);
    EXPECT_FALSE(fs::exists(run.string() + "-cpu"));
    EXPECT_EQ(read_json_file(run / "request.json")->at("output"), run.string());
    EXPECT_FALSE(fs::exists(app.work("t1") / "reference-cpu.log"));
    EXPECT_EQ(test::read_file(app.work("t1") / "reference.log"), "Đã dừng.");
    EXPECT_FALSE(saw_stage(app.progress_seen("t1"), "cpu_fallback"));
    Json status = app.ai_status();
    EXPECT_EQ(status["device"], "cuda");
    EXPECT_FALSE(status.contains("gpuIssue"));
    EXPECT_FALSE(app.state->ai->gpu_unusable.load());
}

// Runs whose failure ends the job: a CPU run is never run again, and when
// the CPU rerun fails too, its failure is the job's.
TEST(ReferenceStepAi, AFailedCpuRunEndsTheJobWithItsFailure) {
    struct Case {
        const char* name;
        std::function<void(AiStepApp&)> arrange;
        std::vector<Json> behaviours;  // by start
        std::vector<std::string> devices;
        std::string stderr_text;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {"the CPU chosen in the settings", [](AiStepApp& app) { app.prefer_device("cpu"); },
         {{{"exit", 3}, {"stderr", "engine broke"}}}, {"cpu"}, "engine broke", 3},
        {"the GPU given up earlier in this run", [](AiStepApp& app) { app.state->ai->fall_back_to_cpu(); },
         {{{"exit", 3}, {"stderr", "engine broke"}}}, {"cpu"}, "engine broke", 3},
        {"the rerun after a GPU failure", [](AiStepApp&) {},
         {{{"exit", 1}, {"stderr", "gpu broke"}}, {{"exit", 4}, {"stderr", "cpu broke too"}}}, {"cuda", "cpu"},
         "cpu broke too", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AiStepApp app;
        c.arrange(app);
        for (std::size_t i = 0; i < c.behaviours.size(); ++i) app.behave_start(static_cast<int>(i) + 1, c.behaviours[i]);
        const Json locked = json(R"([{"id":"1","text":"a","time":0.5,"state":"present","reviewed":true},
                                     {"id":"2","text":"b","time":null,"state":"pending","reviewed":false},
                                     {"id":"3","text":"c","time":null,"state":"pending","reviewed":false}])");
        app.add("t1", {{"cues", locked}, {"alignmentRevision", 4}});
        Json t = app.run_job("t1", "align");

        EXPECT_EQ(t["status"], "error");
        EXPECT_EQ(t["error"], kUnfinished + c.stderr_text);
        EXPECT_EQ(t["failure"]["exitCode"], c.exit_code);
        EXPECT_EQ(t["cues"], locked);
        EXPECT_EQ(t["alignmentRevision"], 4);
        EXPECT_FALSE(t.contains("referenceReport"));
        auto starts = app.starts();
        ASSERT_EQ(starts.size(), c.devices.size());
        for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(arg_after(starts[i], "--device"), c.devices[i]) << i;
        const fs::path run = path_of(starts[0]["request"]["output"]);
        EXPECT_EQ(fs::exists(run.string() + "-cpu"), c.devices.size() == 2);
        EXPECT_EQ(fs::exists(app.work("t1") / "reference-cpu.log"), c.devices.size() == 2);
        EXPECT_EQ(app.ai_status()["device"], "cpu");
    }
}

// A GPU run that succeeds but whose result does not vouch for its GPU
// preparation keeps its result and moves later jobs to the CPU.
struct PreparationCase {
    const char* name;
    Json behaviour;
    std::string device_after;
};

void PrintTo(const PreparationCase& c, std::ostream* os) { *os << c.name; }

class AGpuRun : public testing::TestWithParam<PreparationCase> {};

TEST_P(AGpuRun, WhosePreparationDidNotHoldMovesLaterJobsToTheCpu) {
    const auto& c = GetParam();
    AiStepApp app;
    app.behave_start(1, c.behaviour);
    app.add("t1");
    Json t = app.run_job("t1", "align");
    ASSERT_EQ(t["status"], "review") << t["error"];
    ASSERT_EQ(app.starts().size(), 1u);
    EXPECT_EQ(arg_after(app.starts()[0], "--device"), "cuda");
    const fs::path run = path_of(app.starts()[0]["request"]["output"]);
    EXPECT_EQ(t["referenceReport"]["outputDir"], run.string());
    EXPECT_EQ(t["referenceReport"]["gpuPreparation"],
              c.behaviour.contains("result") ? c.behaviour["result"]["gpu_preparation"] : Json());
    EXPECT_EQ(t["cues"].size(), 3u);
    EXPECT_FALSE(fs::exists(run.string() + "-cpu"));
    EXPECT_FALSE(fs::exists(app.work("t1") / "reference-cpu.log"));
    EXPECT_EQ(app.ai_status()["device"], c.device_after);

    Json next = app.run_job("t1", "align");
    ASSERT_EQ(next["status"], "review") << next["error"];
    ASSERT_EQ(app.starts().size(), 2u);
    EXPECT_EQ(arg_after(app.starts()[1], "--device"), c.device_after);
}

INSTANTIATE_TEST_SUITE_P(ReferenceStepAi, AGpuRun,
                         testing::Values(PreparationCase{"preparation true", {{"result", {{"gpu_preparation", true}}}}, "cuda"},
                                         PreparationCase{"preparation false", {{"result", {{"gpu_preparation", false}}}}, "cpu"},
                                         PreparationCase{"no preparation key", {{"result_drop", {"gpu_preparation"}}}, "cpu"},
                                         PreparationCase{"preparation as a text", {{"result", {{"gpu_preparation", "true"}}}}, "cpu"},
                                         PreparationCase{"preparation as a number", {{"result", {{"gpu_preparation", 1}}}}, "cpu"}),
                         test::NamedAfterCase());

// While the pack is being prepared (here: waiting for an install that holds
// the install lock), the AI status progress is shown on the track; once the
// worker runs, AI progress no longer reaches the track.
TEST(ReferenceStepAi, InstallProgressIsShownOnlyWhileThePackIsPrepared) {
    AiStepApp app;
    auto& ai = *app.state->ai;
    ASSERT_TRUE(test::run_to_end(ai.install_lock.acquire(CancellationToken())));
    app.behave_start(1, {{"hold", true}});
    app.add("t1");
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));

    ai.set_ai_progress("downloading_runtime", "Đang tải bộ AI", 10, 100, "bytes");
    ASSERT_TRUE(test::eventually([&] { return app.track("t1")["workflowProgress"].value("completed", 0.0) == 10; }));
    EXPECT_EQ(app.track("t1")["workflowProgress"], ai.ai_status_snapshot()["progress"]);
    // Snapshots go out after the write that stored them, so wait for each.
    std::vector<Json> seen;
    const auto shown = [&](const std::string& stage) {
        return test::eventually([&] {
            std::ranges::move(app.progress_seen("t1"), std::back_inserter(seen));
            return saw_stage(seen, stage);
        });
    };
    EXPECT_TRUE(shown("downloading_runtime"));
    // Each change is relayed, not only the first.
    ai.set_ai_progress("extracting_runtime", "Đang giải nén bộ AI", 3, 4, "files");
    ASSERT_TRUE(test::eventually(
        [&] { return app.track("t1")["workflowProgress"].value("stage", "") == "extracting_runtime"; }));
    EXPECT_TRUE(app.starts().empty());
    EXPECT_TRUE(shown("extracting_runtime"));

    ai.install_lock.release();
    ASSERT_TRUE(test::eventually([&] { return app.starts().size() == 1; }));
    ASSERT_TRUE(test::eventually(
        [&] { return app.track("t1")["workflowProgress"].value("stage", "") == "reading_video_lyrics"; }));
    (void)app.progress_seen("t1");
    // An install from elsewhere reports while the worker runs: a relay still
    // going would show it within a round or two.
    ai.set_ai_progress("preparing_runtime", "Đang thử model trên CPU", std::nullopt, std::nullopt, "files");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(app.track("t1")["workflowProgress"].value("stage", ""), "reading_video_lyrics");
    app.release();
    ASSERT_TRUE(app.wait_done("t1"));
    EXPECT_FALSE(saw_stage(app.progress_seen("t1"), "preparing_runtime"));
    EXPECT_EQ(app.track("t1")["status"], "review") << app.track("t1")["error"];
}

// A job cancelled while the pack is still being prepared starts no worker.
TEST(ReferenceStepAi, ACancelWhileThePackIsPreparedStartsNoWorker) {
    AiStepApp app;
    auto& ai = *app.state->ai;
    ASSERT_TRUE(test::run_to_end(ai.install_lock.acquire(CancellationToken())));
    app.add("t1");
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
    ai.set_ai_progress("downloading_runtime", "Đang tải bộ AI", 10, 100, "bytes");
    ASSERT_TRUE(test::eventually(
        [&] { return app.track("t1")["workflowProgress"].value("stage", "") == "downloading_runtime"; }));
    const Json before = ai.ai_status_snapshot();

    ASSERT_OK(cancel_track_job(*app.state, "t1"));
    ASSERT_TRUE(app.wait_done("t1", 10s));
    ai.install_lock.release();
    EXPECT_EQ(app.track("t1")["status"], "cancelled");
    EXPECT_TRUE(app.starts().empty());
    EXPECT_FALSE(fs::exists(app.work("t1") / "reference.log"));
    // The install it waited for was never its own: the status is untouched.
    EXPECT_EQ(ai.ai_status_snapshot(), before);
}

// The relay on its own: it copies the AI status progress onto the track of
// its job only when there is one, and ends (letting go of the state) once
// its stop token or the job's token is cancelled.
TEST(ReferenceStepAi, TheRelayCopiesProgressUntilItIsStopped) {
    for (const bool stop_the_job : {false, true}) {
        SCOPED_TRACE(stop_the_job ? "the job's token" : "its stop token");
        JobsApp app;
        app.add_track("t1");
        ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
        auto job = app.state->job_queue->try_pop();
        ASSERT_TRUE(job.has_value());
        const Json queued = app.track("t1")["workflowProgress"];
        const long baseline = app.state.use_count();

        // Not tied to the job's token, so each way of ending is seen alone.
        CancellationToken stop;
        boost::asio::co_spawn(*app.state->blocking, publish_job_progress(app.state, *job, stop),
                              boost::asio::detached);
        // No progress in the AI status: the track keeps what it shows.
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(app.track("t1")["workflowProgress"], queued);

        app.state->ai->set_ai_progress("downloading_runtime", "Đang tải bộ AI", 1, 4, "bytes");
        ASSERT_TRUE(test::eventually([&] { return app.track("t1")["workflowProgress"].value("percent", 0.0) == 25; }));

        if (stop_the_job) {
            job->token.cancel();
        } else {
            stop.cancel();
        }
        EXPECT_TRUE(test::eventually([&] { return app.state.use_count() <= baseline; }, 5s)) << app.state.use_count();
        // Ended: nothing more reaches the track.
        app.state->ai->set_ai_progress("downloading_runtime", "Đang tải bộ AI", 3, 4, "bytes");
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(app.track("t1")["workflowProgress"].value("percent", 0.0), 25);
        // A relay that missed its end must not hold up the pool's join.
        stop.cancel();
    }
}

}  // namespace
}  // namespace veldra
