// Whole "video" and "reference" jobs through the pipeline with the reference
// engine set up on the machine (a stand-in worker behind the real layout):
// what the worker is handed, what lands on the track, the reuse of a
// verified result and every refusal of it.
#include "backend/jobs/reference_step.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backend/jobs/job_queue.hpp"
#include "backend/jobs/reference_engine.hpp"
#include "backend/jobs/result_cache.hpp"
#include "backend/util/files.hpp"
#include "jobs_fixture.hpp"
#include "support/case_names.hpp"
#include "support/reference_standin.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::JobsApp;
using test::json;
using test::ReferenceStandin;

// Three timed lines (1, 2 and 3 seconds), so every run is expected to give three cues, and the
// first run must copy this text byte for byte into original.lrc in the work folder.
constexpr const char* kLyrics = "[00:01.00]a\n[00:02.00]b\n[00:03.00]c\n";

struct ReferenceApp : JobsApp {
    ReferenceStandin engine{dir / "reference", runtime};
    // Its bytes count as an input of a video run: the "the media changed" case rewrites this file,
    // and that alone makes the cached result unusable.
    fs::path media = dir / "media" / "song.mp4";

    ReferenceApp() {
        // The media file is written before the queue starts, so every job a test enqueues finds it
        // in place.
        test::write_file(media, "video bytes");
        start_queue();
    }

    // As a track made from its lyrics: a pending cue per line.
    Json add(const std::string& id, Json extra = Json::object()) {
        // Defaults for a fresh video track; extra is merged over them, so a test that passes
        // "cues" or "alignmentMode" replaces these. ARefusedResult depends on this: it passes
        // reviewed cues and checks that exactly those cues are still there after the refusal.
        Json track{{"media", media.string()}, {"originalLrc", kLyrics}, {"alignmentMode", "video"}, {"duration", 120},
                   {"cues", json(R"([{"id":"1","text":"a","time":null,"state":"pending","reviewed":false},
                                     {"id":"2","text":"b","time":null,"state":"pending","reviewed":false},
                                     {"id":"3","text":"c","time":null,"state":"pending","reviewed":false}])")}};
        merge_json_object(track, extra);
        return add_track(id, track);
    }

    Json cache(const std::string& id) {
        // The read fails when the cache file does not exist, and the result is then a null Json.
        auto read = read_json_file(work(id) / std::string(kResultCacheFile));
        return read ? *read : Json();
    }
};

// Only a cue whose "reviewed" is literally true keeps its state and time. Every other cue is sent
// as pending with a null time, whatever it held. So cue 2 (present, unreviewed) goes out as
// pending/null, cue 5 ("yes") is treated as unreviewed, and cue 3 (reviewed, absent) keeps
// "absent". Each lock's index is the cue's position in the list.
TEST(ReferenceRequest, CarriesOnlyLockedMarksAndTheTracksOwnValues) {
    const Json track = json(R"({"artist":7,"media":"/m.mp4","title":"T","language":"vi","referenceIdentity":{"k":1},
        "cues":[{"id":"1","text":"a","time":1.5,"state":"present","reviewed":true},
                {"id":"2","text":"b","time":2.5,"state":"present","reviewed":false},
                {"id":"3","text":"c","time":null,"state":"absent","reviewed":true},
                {"id":"4","text":"d","time":4.0,"state":"pending","reviewed":false},
                {"id":"5","text":"e","time":5.0,"state":"present","reviewed":"yes"}],
        "originalLrc":"a\nb\nc\nd\ne"})");
    const Json request = reference_request(track, "/w/original.lrc", "/w/reference-1-abcdefgh");
    // canonical_json gives a fixed key order, so the locks can be compared as a single text.
    EXPECT_EQ(canonical_json(request["locks"]),
              R"([{"index":0,"state":"present","text":"a","time":1.5},{"index":1,"state":"pending","text":"b","time":null},)"
              R"({"index":2,"state":"absent","text":"c","time":null},{"index":3,"state":"pending","text":"d","time":null},)"
              R"({"index":4,"state":"pending","text":"e","time":null}])");
    // A non-text artist (7 here) is sent as an empty text, while referenceIdentity is passed
    // through as lockIdentity.
    EXPECT_EQ(request["artist"], "");
    EXPECT_EQ(request["audio"], "/m.mp4");
    EXPECT_EQ(request["lockIdentity"], json(R"({"k":1})"));
    EXPECT_EQ(request["reference"], Json::object());
    EXPECT_EQ(request["lrc"], "/w/original.lrc");
    EXPECT_EQ(request["output"], "/w/reference-1-abcdefgh");

    // A track with none of these values: each missing value is sent as null, and the reference
    // object is copied unchanged.
    const Json bare = reference_request(json(R"({"reference":{"kind":"file"}})"), "/l", "/o");
    EXPECT_TRUE(bare["audio"].is_null());
    EXPECT_TRUE(bare["language"].is_null());
    EXPECT_TRUE(bare["lockIdentity"].is_null());
    EXPECT_TRUE(bare["title"].is_null());
    EXPECT_EQ(bare["reference"], json(R"({"kind":"file"})"));
}

TEST(ReferenceRequest, OnlyASingleOneAsksForTheGpuLabel) {
    // Only the exact text "1" asks for "cuda". A leading space, "10", "true" or an empty value all
    // give "cpu", and so does a run with no such variable at all.
    for (const auto& [value, label] : std::vector<std::pair<std::string, std::string>>{
             {"1", "cuda"}, {"0", "cpu"}, {"10", "cpu"}, {"true", "cpu"}, {"", "cpu"}, {" 1", "cpu"}}) {
        WorkerRun run;
        run.environment["RAVO_VIDEO_GPU"] = value;
        EXPECT_EQ(expected_device_label(run), label) << value;
    }
    EXPECT_EQ(expected_device_label(WorkerRun{}), "cpu");
}

// A video track aligned twice with nothing changed: the second job reuses
// the first run's verified result and starts no worker.
TEST(ReferenceStep, AVideoRunIsRecordedAndReusedWhileNothingChanges) {
    ReferenceApp app;
    app.add("t1", {{"language", "vi"}});
    const Json first = app.run_job("t1", "align");
    ASSERT_EQ(first["status"], "review") << first["error"];
    ASSERT_EQ(app.engine.starts().size(), 1u);
    const Json start = app.engine.starts()[0];
    EXPECT_EQ(fs::path(start["script"].get<std::string>()), app.engine.reader("guarded"));
    // A video run is started with the GPU hidden from CUDA and with GPU text reading turned off,
    // which matches the "cpu" alignmentDevice in the report.
    EXPECT_EQ(start["env"]["CUDA_VISIBLE_DEVICES"], "-1");
    EXPECT_EQ(start["env"]["RAVO_VIDEO_OCR_GPU"], "0");

    const fs::path run_folder = first["referenceReport"]["outputDir"].get<std::string>();
    EXPECT_EQ(run_folder.parent_path(), app.work("t1"));
    EXPECT_TRUE(run_folder.filename().string().starts_with("reference-"));
    EXPECT_EQ(first["referenceReport"]["resultReused"], false);
    EXPECT_EQ(first["referenceReport"]["alignmentDevice"], "cpu");
    EXPECT_EQ(first["workflowTiming"]["resultReused"], false);
    EXPECT_EQ(first["cues"].size(), 3u);
    // The revision is stored as a double, and it goes up on every job, including one that reuses a
    // result (it reads 2.0 after the second job).
    EXPECT_EQ(canonical_json(first["alignmentRevision"]), "1.0");
    EXPECT_TRUE(first["referenceIdentity"].contains("audio_sha256"));
    EXPECT_TRUE(first["review"].is_array());
    EXPECT_EQ(test::read_file(app.work("t1") / "original.lrc"), kLyrics);
    const Json request = *read_json_file(run_folder / "request.json");
    EXPECT_EQ(request["output"], run_folder.string());
    EXPECT_EQ(request["lrc"], (app.work("t1") / "original.lrc").string());
    EXPECT_EQ(request["language"], "vi");
    // The cache points at the run's app-result.json; ACachedResult edits that same file.
    EXPECT_EQ(app.cache("t1")["reportPath"], (run_folder / "app-result.json").string());

    const Json second = app.run_job("t1", "align");
    ASSERT_EQ(second["status"], "review") << second["error"];
    // Still one start: the second job took the cached result instead of running the worker again.
    EXPECT_EQ(app.engine.starts().size(), 1u);
    EXPECT_EQ(second["referenceReport"]["outputDir"], run_folder.string());
    EXPECT_EQ(second["referenceReport"]["resultReused"], true);
    EXPECT_EQ(second["workflowTiming"]["resultReused"], true);
    EXPECT_EQ(canonical_json(second["alignmentRevision"]), "2.0");
}

// What makes the cached result unusable, and what does not.
struct CacheCase {
    // change runs between the two jobs and is given the first run's report path; reused is whether
    // the second job is expected to take the cached result.
    const char* name;
    std::function<void(ReferenceApp&, const fs::path& report)> change;
    bool reused;
};

// Lets gtest show each case by its name.
void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

std::vector<CacheCase> cache_cases() {
    return {
        {"a byte-order mark before the cache", [](ReferenceApp& app, const fs::path&) {
             const auto file = app.work("t1") / std::string(kResultCacheFile);
             // A byte-order mark in front of the cache is tolerated: the result is still reused.
             test::write_file(file, "\xEF\xBB\xBF" + test::read_file(file));
         }, true},
        {"the report edited", [](ReferenceApp&, const fs::path& report) {
             test::write_file(report, test::read_file(report) + " ");
         }, false},
        {"the report gone", [](ReferenceApp&, const fs::path& report) { fs::remove(report); }, false},
        {"the report left as a FIFO", [](ReferenceApp&, const fs::path& report) {
             fs::remove(report);
             // The report path still exists but is no longer a regular file, and that alone
             // refuses the reuse.
             ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
         }, false},
        {"the media changed", [](ReferenceApp& app, const fs::path&) { test::write_file(app.media, "other video"); },
         false},
        {"the lyrics changed", [](ReferenceApp& app, const fs::path&) {
             Json t = app.track("t1");
             // The last line changes from c to d and is saved straight to the store, holding
             // store_mutex as the other writers do.
             t["originalLrc"] = "[00:01.00]a\n[00:02.00]b\n[00:03.00]d\n";
             std::lock_guard lock(app.state->store_mutex);
             ASSERT_OK(save_track(app.store().connection, t));
         }, false},
        {"a worker source added", [](ReferenceApp& app, const fs::path&) {
             // Even an empty new file under the engine's tools folder counts as a change to the
             // worker.
             test::write_file(app.engine.root / "tools" / "extra.py", "");
         }, false},
        // 1 and 1.0 are different values.
        {"a number in the binding written as a double", [](ReferenceApp& app, const fs::path&) {
             const auto file = app.work("t1") / std::string(kResultCacheFile);
             Json cache = *read_json_file(file);
             // The track was added with the integer 1 as its language; writing it back as 1.0 must
             // break the match, because the comparison tells integers and doubles apart.
             cache["binding"]["language"] = 1.0;
             ASSERT_OK(write_json_atomic(file, cache));
         }, false},
        {"the cache gone", [](ReferenceApp& app, const fs::path&) {
             fs::remove(app.work("t1") / std::string(kResultCacheFile));
         }, false},
    };
}

class ACachedResult : public testing::TestWithParam<CacheCase> {};

TEST_P(ACachedResult, IsReusedOnlyWhileItIsProvablyTheSame) {
    const auto& c = GetParam();
    ReferenceApp app;
    // The language is an integer on purpose, so the double case has a number it can rewrite.
    app.add("t1", {{"language", 1}});
    const Json first = app.run_job("t1", "align");
    ASSERT_EQ(first["status"], "review") << first["error"];
    c.change(app, fs::path(first["referenceReport"]["outputDir"].get<std::string>()) / "app-result.json");
    // An ASSERT inside change only returns from the lambda, so a fatal failure there has to end
    // the test here.
    if (testing::Test::HasFatalFailure()) return;
    const Json second = app.run_job("t1", "align");
    ASSERT_EQ(second["status"], "review") << second["error"];
    EXPECT_EQ(second["workflowTiming"]["resultReused"], c.reused);
    // A refused cache means the worker is started a second time.
    EXPECT_EQ(app.engine.starts().size(), c.reused ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(ReferenceStep, ACachedResult, testing::ValuesIn(cache_cases()), test::NamedAfterCase());

// The cache's binding and the identity built again after a run must hold
// the same keys: one that only adds a key set to null, at any depth, is
// another identity.
TEST(ReferenceStep, TheBindingMatchesKeyForKey) {
    ReferenceApp app;
    app.add("t1");
    const Json first = app.run_job("t1", "align");
    ASSERT_EQ(first["status"], "review") << first["error"];
    const fs::path run_folder = first["referenceReport"]["outputDir"].get<std::string>();
    const fs::path request_file = run_folder / "request.json";
    const Json request = *read_json_file(request_file);
    const Json result = *read_json_file(run_folder / "app-result.json");
    const fs::path cache_file = app.work("t1") / std::string(kResultCacheFile);
    const Json cache = *read_json_file(cache_file);
    const Json identity = cache["binding"];
    ASSERT_TRUE(identity.is_object());
    // Built once, before the loop, so every binding variant is checked against the same worker
    // command.
    auto command = video_worker_options(app.runtime, request_file, true);
    ASSERT_OK(command);

    Json top = identity;
    top["note"] = nullptr;
    Json nested = identity;
    nested["lockIdentity"]["note"] = nullptr;
    const std::pair<const char*, Json> cases[] = {
        {"the same", identity}, {"a null key", top}, {"a null key inside", nested}};
    for (const auto& [name, given] : cases) {
        SCOPED_TRACE(name);
        // Json equality treats a key set to null as a real key, so both edited variants differ
        // from identity.
        const bool same = given == identity;
        Json edited = cache;
        edited["binding"] = given;
        // Each round writes its own binding over the cache before the lookup, so what earlier
        // rounds wrote does not carry over.
        ASSERT_OK(write_json_atomic(cache_file, edited));
        EXPECT_EQ(find_cached_reference_result(app.work("t1"), *command, request, "video").reused.has_value(), same);

        // Recording with a binding that does not match the identity built again after the run is
        // refused as changed inputs.
        const auto recorded =
            record_reference_result(app.runtime, app.work("t1"), request_file, request, given, result, run_folder);
        if (same) {
            EXPECT_OK(recorded);
        } else {
            EXPECT_EQ(test::error_of(recorded), kInputsChanged);
        }
    }
}

// "reference" mode runs the reference worker on its own settings: no
// identity, so nothing is cached or reused.
TEST(ReferenceStep, ReferenceModeRunsTheWorkerScriptWithoutACache) {
    ReferenceApp app;
    // Video options do not concern it, even invalid ones.
    app.engine.configure({{"videoQuality", "no-such-quality"}, {"allowGpuPreparation", true}});
    app.add("t1", {{"alignmentMode", "reference"}, {"reference", {{"kind", "file"}}}});
    for (int run = 1; run <= 2; ++run) {
        const Json t = app.run_job("t1", "align");
        ASSERT_EQ(t["status"], "review") << t["error"];
        EXPECT_EQ(t["workflowTiming"]["resultReused"], false);
    }
    const auto starts = app.engine.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(fs::path(starts[0]["script"].get<std::string>()), app.engine.worker);
    // A reference-mode run gets the GPU turned on, unlike a video run, and the track's reference
    // object is passed through unchanged.
    EXPECT_EQ(starts[0]["env"]["RAVO_REFERENCE_GPU"], "1");
    EXPECT_EQ(starts[0]["request"]["reference"], json(R"({"kind":"file"})"));
    // No identity is built in this mode, so both runs start the worker and no cache file is ever
    // written.
    EXPECT_FALSE(fs::exists(app.work("t1") / std::string(kResultCacheFile)));
}

// Every refusal leaves the track's marks, revision and reference keys as
// they were, and the cache as it was.
struct RefusalCase {
    const char* name;
    Json behaviour;
    std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusalCase> refusal_cases() {
    return {
        {"lyrics edited during the run", {{"append", {{"lrc", "[00:04.00]d\n"}}}}, std::string(kInputsChanged)},
        {"media replaced during the run", {{"append", {{"audio", "more"}}}}, std::string(kInputsChanged)},
        {"made for other lyrics", {{"result", {{"identity", {{"audio_sha256", "x"}, {"lrc_sha256", "y"}}}}}},
         std::string(kResultForOtherInputs)},
        {"on another device", {{"result", {{"alignment_device", "cuda"}}}}, std::string(kOutsideChosenMode)},
        {"without the video", {{"result", {{"video_used", false}}}}, std::string(kOutsideChosenMode)},
        {"no device at all", {{"result_drop", {"alignment_device"}}}, std::string(kOutsideChosenMode)},
        {"no result file", {{"no_result", true}}, "No such file or directory"},
        {"a result that is not JSON", {{"result_raw", "{oops"}}, test::error_of(parse_json("{oops"))},
        {"a result beyond the limit", {{"result_raw", std::string(kReferenceFileLimit + 1, ' ')}},
         kWorkerFileTooLarge},
    };
}

class ARefusedResult : public testing::TestWithParam<RefusalCase> {};

TEST_P(ARefusedResult, ChangesNothing) {
    const auto& c = GetParam();
    ReferenceApp app;
    const Json locked = json(R"([{"id":"1","text":"a","time":0.5,"state":"present","reviewed":true},
                                 {"id":"2","text":"b","time":null,"state":"pending","reviewed":false},
                                 {"id":"3","text":"c","time":null,"state":"pending","reviewed":false}])");
    // A reviewed cue, revision 4 and an older identity: every one of them must come through the
    // refusal unchanged.
    app.add("t1", {{"cues", locked}, {"alignmentRevision", 4}, {"referenceIdentity", {{"old", true}}}});
    app.engine.behave(c.behaviour);
    const Json t = app.run_job("t1", "align");
    EXPECT_EQ(t["status"], "error");
    EXPECT_EQ(t["error"], c.error);
    EXPECT_EQ(t["cues"], locked);
    EXPECT_EQ(t["alignmentRevision"], 4);
    EXPECT_EQ(t["referenceIdentity"], json(R"({"old":true})"));
    EXPECT_FALSE(t.contains("referenceReport"));
    // A refused result is never recorded, so no cache file appears.
    EXPECT_FALSE(fs::exists(app.work("t1") / std::string(kResultCacheFile)));
}

INSTANTIATE_TEST_SUITE_P(ReferenceStep, ARefusedResult, testing::ValuesIn(refusal_cases()), test::NamedAfterCase());

// While the worker runs, the newest progress file it writes is shown on the
// track with its label; a cancel ends the run with no worker left.
TEST(ReferenceStep, ProgressIsShownDuringTheRunAndACancelLeavesNoWorker) {
    ReferenceApp app;
    app.add("t1");
    app.engine.behave({{"progress", {{{"path", "complete/pipeline/progress.json"},
                                      {"json", {{"stage", "motion_pixels"}, {"completed", 3}, {"total", 12}}}}}},
                       {"hold", true}});
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
    ASSERT_TRUE(test::eventually([&] {
        // The label is filled in by the backend from the stage; the worker's file contains only
        // stage, completed and total.
        return app.track("t1")["workflowProgress"].value("label", "") == "Đang theo dõi dòng chữ";
    }));
    const Json shown = app.track("t1")["workflowProgress"];
    EXPECT_EQ(shown["stage"], "motion_pixels");
    EXPECT_EQ(shown["completed"], 3);
    EXPECT_EQ(shown["total"], 12);
    // The backend adds updatedAt as a float timestamp when it copies the progress.
    EXPECT_TRUE(shown["updatedAt"].is_number_float());

    const auto starts = app.engine.starts();
    ASSERT_EQ(starts.size(), 1u);
    const int pid = starts[0]["pid"];
    ASSERT_OK(cancel_track_job(*app.state, "t1"));
    ASSERT_TRUE(app.wait_done("t1", 10s));
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); })) << pid;
    const Json t = app.track("t1");
    EXPECT_EQ(t["status"], "cancelled");
    // A cancelled run leaves only the stop notice in the run log.
    EXPECT_EQ(test::read_file(app.work("t1") / "reference.log"), "Đã dừng.");
}

}  // namespace
}  // namespace veldra
