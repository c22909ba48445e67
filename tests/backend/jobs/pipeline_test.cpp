// Whole jobs through the pipeline with stand-ins for the downloader and the
// aligner: what lands on the track, what each program is handed, and every
// way a step can fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "backend/jobs/download_step.hpp"
#include "backend/jobs/pipeline.hpp"
#include "backend/util/files.hpp"
#include "support/case_names.hpp"
#include "jobs_fixture.hpp"
#include "platform/files.hpp"

namespace veldra {
namespace {

using namespace std::chrono_literals;
using test::JobsApp;
using test::json;
using test::process_gone;

// The only video link the download cases pass; the expected arguments show it always comes last,
// after "--".
constexpr const char* kLink = "https://www.youtube.com/watch?v=abcdefghijk";

// Aligner behaviour: the timed lyrics it writes, by default the three lines "a", "b", "c" at 1, 2
// and 3 s, matching add_track's default lyrics, plus a result whose audio_duration becomes the
// track's duration and whose lines become its "review" list.
Json aligned(std::string lrc = "[00:01.00]a\n[00:02.00]b\n[00:03.00]c\n") {
    return Json{{"lrc", std::move(lrc)}, {"result", {{"audio_duration", 10}, {"lines", {{{"line", 1}}}}}}};
}

// Downloader behaviour: write a media file and the given object as the video's metadata. The
// default 212.4 s shows that a fractional duration is kept as it is.
Json downloaded(Json info = Json{{"duration", 212.4}, {"title", "Real title"}}) {
    return Json{{"media", true}, {"info", std::move(info)}};
}

// The platform's wording for a missing file, the error stored when a program or an expected output
// is absent. It is built with the same error_text call, so the test never depends on the wording
// itself.
std::string enoent_text() { return platform::error_text(std::make_error_code(std::errc::no_such_file_or_directory)); }

// A track that already has media needs no download. The job ends without calling any program, and
// only an approved value of exactly JSON true gives "ready"; false, a missing key, the string
// "true" and 1 all give "review".
TEST(Pipeline, DownloadJobWithMediaInPlaceRunsNothing) {
    const std::pair<Json, const char*> cases[] = {
        {true, "ready"}, {false, "review"}, {Json(), "review"}, {"true", "review"}, {1, "review"},
    };
    JobsApp app;
    app.start_queue();
    // One running queue serves all five cases, so each case gets its own id and its own
    // running_jobs entry.
    int n = 0;
    for (const auto& [approved, status] : cases) {
        const std::string id = "t" + std::to_string(n++);
        Json extra{{"media", "/music/song.mp3"}};
        if (!approved.is_null()) extra["approved"] = approved;
        app.add_track(id, extra);
        // add_track always writes approved=false, so the missing-key case reloads the row, drops
        // the key and saves it again.
        if (approved.is_null()) {
            Json t = app.track(id);
            t.erase("approved");
            // The store lock is needed because the queue thread uses the same connection.
            std::lock_guard lock(app.state->store_mutex);
            ASSERT_OK(save_track(app.store().connection, t));
        }
        // run_job enqueues the job and returns only once the job's running_jobs entry is gone.
        const Json t = app.run_job(id, "download");
        EXPECT_EQ(t["status"], status) << approved.dump();
        EXPECT_EQ(t["media"], "/music/song.mp3");
        const Json& timing = t["workflowTiming"];
        EXPECT_EQ(timing["mediaReused"], true);
        // canonical_json "0" shows that reused media records integer zeros for both step times,
        // while a run that calls a program stores float seconds.
        EXPECT_EQ(canonical_json(timing["downloadSeconds"]), "0");
        EXPECT_EQ(canonical_json(timing["alignmentSeconds"]), "0");
        // The two timestamps are checked with different number types: queuedAt is a float and
        // startedAt is an unsigned integer.
        EXPECT_TRUE(timing["queuedAt"].is_number_float());
        EXPECT_TRUE(timing["startedAt"].is_number_unsigned());
        EXPECT_GE(timing["queueSeconds"].get<double>(), 0);
        EXPECT_EQ(timing["outcome"], "completed");
        // A job that calls no program finishes within the 30-second mark.
        EXPECT_EQ(timing["within30Seconds"], true);
        // The progress record is cleared once the job ends, so clients stop showing a bar.
        EXPECT_TRUE(t["workflowProgress"].is_null());
    }
    // No call was logged in any of the five cases, so the reused-media path never starts the
    // downloader.
    EXPECT_TRUE(app.calls().empty());
}

TEST(Pipeline, DownloadShowsByteProgressAndStoresTheMedia) {
    JobsApp app;
    Json behaviour = downloaded();
    // CR LF ends a line, blank lines are nothing, a line is cut at 8192
    // bytes, and an unfinished last line still counts.
    behaviour["stdout_raw"] = "[download] Destination: audio.webm\r\nVELDRA_DOWNLOAD:1:4\r\n\r\n" +
                              std::string(9000, 'x') + "VELDRA_DOWNLOAD:7:8\n" + "VELDRA_DOWNLOAD:2:4:" +
                              std::string(9000, 'y') + "\nVELDRA_DOWNLOAD:524288:2097152";
    // The 7:8 marker follows 9000 bytes on one line and must never show up as a record. 2:4
    // followed by a colon and 9000 bytes still counts as 2 of 4 (50 percent). The last,
    // unterminated line gives 524288 of 2097152, which is 25 percent.
    app.behave("yt-dlp", behaviour);
    // Reference mode still downloads audio: the media ends up as audio.mp3 and the arguments end
    // with the mp3 extraction. The metadata title replaces this title, as in the metadata cases.
    app.add_track("t1", {{"title", "Bài mới"}, {"youtube", kLink}, {"alignmentMode", "reference"}});
    app.start_queue();
    // Drains the snapshots sent so far, so progress_seen below sees only this job's records.
    app.sent_events();
    const Json t = app.run_job("t1", "download");

    EXPECT_EQ(t["status"], "review");
    // The media path is fixed by the output template: the work folder is library/songs/<id>, and
    // the extension is the requested mp3.
    EXPECT_EQ(t["media"], (app.work("t1") / "audio.mp3").string());
    EXPECT_EQ(canonical_json(t["duration"]), "212.4");
    EXPECT_EQ(t["title"], "Real title");
    EXPECT_TRUE(t["workflowProgress"].is_null());
    EXPECT_TRUE(t["workflowTiming"]["downloadSeconds"].is_number_float());
    EXPECT_GT(t["workflowTiming"]["downloadSeconds"].get<double>(), 0);
    EXPECT_EQ(t["workflowTiming"]["mediaReused"], false);
    EXPECT_EQ(t["workflowTiming"]["outcome"], "completed");
    // The downloader's output is kept in the work folder as download.log.
    EXPECT_TRUE(std::filesystem::exists(app.work("t1") / "download.log"));

    std::vector<std::string> with_numbers;
    bool saw_start = false;
    // Records without "completed" are stage markers. Records with numbers are collapsed when
    // consecutive snapshots repeat the same stored record.
    for (const auto& record : app.progress_seen("t1")) {
        if (record.contains("completed")) {
            if (with_numbers.empty() || with_numbers.back() != canonical_json(record)) {
                with_numbers.push_back(canonical_json(record));
            }
        } else if (canonical_json(record) == R"({"label":"Đang tải video","stage":"downloading"})") {
            saw_start = true;
        }
    }
    EXPECT_TRUE(saw_start);
    const std::vector<std::string> expected = {
        R"({"completed":1.0,"label":"Đang tải video","percent":25.0,"stage":"downloading","total":4.0,"unit":"bytes"})",
        R"({"completed":2.0,"label":"Đang tải video","percent":50.0,"stage":"downloading","total":4.0,"unit":"bytes"})",
        R"({"completed":524288.0,"label":"Đang tải video","percent":25.0,"stage":"downloading","total":2097152.0,"unit":"bytes"})",
    };
    // Records stored while a snapshot was being built share the next one:
    // the clients see some of them, never another or out of order.
    auto next = expected.begin();
    for (const auto& seen : with_numbers) {
        // Each seen record must be found after the previous match, so skipped records pass but a
        // repeat, an unknown record or a reordering fails the assertion.
        next = std::find(next, expected.end(), seen);
        ASSERT_NE(next, expected.end()) << seen;
        ++next;
    }

    const auto calls = app.calls();
    ASSERT_FALSE(calls.empty());
    // The arguments of the first logged call, which is the downloader's.
    const std::vector<std::string> args = calls[0]["args"];
    // The cache lives under the library's worker folder, while the JS runtime and ffmpeg come from
    // the runtime folder. The progress template makes the downloader print the VELDRA_DOWNLOAD
    // lines parsed above, with total_bytes falling back to the estimate.
    const std::vector<std::string> expected_args = {
        "--ignore-config", "--cache-dir", (app.state->library / "worker/cache/yt-dlp").string(), "--no-playlist",
        "--newline", "--progress", "--progress-template",
        "download:VELDRA_DOWNLOAD:%(progress.downloaded_bytes)s:%(progress.total_bytes,progress.total_bytes_estimate)s",
        "--no-js-runtimes", "--js-runtimes", "quickjs:" + (app.runtime / "qjs").string(), "--concurrent-fragments",
        "4", "--max-filesize", "1G", "--socket-timeout", "20", "--retries", "2", "--ffmpeg-location",
        app.runtime.string(), "-f", "bestaudio", "-x", "--audio-format", "mp3", "--write-info-json", "-o",
        (app.work("t1") / "audio.%(ext)s").string(), "--", kLink};
    EXPECT_EQ(args, expected_args);
}

TEST(Pipeline, VideoModeDownloadsAnMp4) {
    JobsApp app;
    app.behave("yt-dlp", downloaded());
    app.add_track("t1", {{"youtube", kLink}, {"alignmentMode", "video"}});
    app.start_queue();
    const Json t = app.run_job("t1", "download");
    EXPECT_EQ(t["status"], "review");
    EXPECT_EQ(t["media"], (app.work("t1") / "video.mp4").string());
    // This title is not one that the metadata replaces, so the track keeps it.
    EXPECT_EQ(t["title"], "t1");  // only a new track takes the video's title
    const std::vector<std::string> args = app.calls()[0]["args"];
    // The first 21 arguments are the prefix checked in the byte progress test, ending with the
    // ffmpeg location. Index 21 is "-f", where video mode starts to differ.
    const std::vector<std::string> tail(args.begin() + 21, args.end());
    const std::vector<std::string> expected = {
        "-f", "bestvideo[height<=720][ext=mp4]+bestaudio[ext=m4a]/best[height<=720][ext=mp4]",
        "--merge-output-format", "mp4", "--write-info-json", "-o", (app.work("t1") / "video.%(ext)s").string(), "--",
        kLink};
    EXPECT_EQ(tail, expected);
}

TEST(Pipeline, TitleAndDurationFromTheVideosMetadata) {
    struct Case {
        const char* title;
        Json behaviour;
        const char* expected_title;
        const char* expected_duration;
    };
    // Traces: an integer 95 is stored as 95.0, and the string "95.5" is read as a number. An empty
    // or non-string title, metadata that is not an object, or a missing duration leaves the
    // track's title and gives 0.0. The string "inf" leaves the duration null, and "Mine" is kept
    // over "Real".
    const Case cases[] = {
        {"Bài mới", downloaded(Json{{"title", "Real"}, {"duration", 95}}), "Real", "95.0"},
        {"Mine", downloaded(Json{{"title", "Real"}, {"duration", 95.5}}), "Mine", "95.5"},
        {"Bài mới", downloaded(Json{{"title", ""}, {"duration", "95.5"}}), "Bài mới", "95.5"},
        {"Bài mới", downloaded(Json{{"title", 7}}), "Bài mới", "0.0"},
        {"Bài mới", downloaded(Json::object()), "Bài mới", "0.0"},
        {"Bài mới", downloaded(Json::array({1, 2})), "Bài mới", "0.0"},
        {"Bài mới", downloaded(Json{{"duration", "inf"}}), "Bài mới", "null"},
        // A long download floods standard output; only its files matter.
        {"Bài mới", [] { auto b = downloaded(Json{{"duration", 1}}); b["stdout_bytes"] = 1 << 20; return b; }(),
         "Bài mới", "1.0"},
    };
    JobsApp app;
    app.start_queue();
    int n = 0;
    // The behaviour file is rewritten before each job is enqueued, so each run of the downloader
    // follows its own case while the queue keeps running.
    for (const auto& c : cases) {
        const std::string id = "t" + std::to_string(n++);
        app.behave("yt-dlp", c.behaviour);
        app.add_track(id, {{"title", c.title}, {"youtube", kLink}});
        const Json t = app.run_job(id, "download");
        EXPECT_EQ(t["status"], "review") << id << " " << t["error"];
        EXPECT_EQ(t["title"], c.expected_title) << id;
        EXPECT_EQ(canonical_json(t["duration"]), c.expected_duration) << id;
    }
}

TEST(Pipeline, AlignJobMergesTheProposalAroundLockedMarks) {
    JobsApp app;
    // The proposal's last line carries the same trailing space as the stored lyric "c ", so the
    // text check passes.
    app.behave("aligner", aligned("[00:01.00]a\n[00:02.00]b\n[00:03.00]c \n"));
    // Lyrics with a CR LF, an [ar:x] tag line and a trailing space. The aligner gets them byte for
    // byte, while the cues hold only the three text lines.
    const std::string lyrics = "a\r\nb\n[ar:x]\nc ";
    app.add_track("t1", {{"media", "/music/song.mp3"},
                         {"originalLrc", lyrics},
                         {"alignmentRevision", 3},
                         {"cues", json(R"([{"id":"1","text":"a","time":null,"state":"pending","reviewed":false},
                                           {"id":"2","text":"b","time":1.5,"state":"present","reviewed":true},
                                           {"id":"3","text":"c ","time":null,"state":"pending","reviewed":false}])")}});
    // Cue 2 is present and reviewed at 1.5 s. It must come back unchanged even though the proposal
    // times "b" at 2.0 s.
    const Json locked = app.track("t1")["cues"][1];
    app.start_queue();
    app.sent_events();
    const Json t = app.run_job("t1", "align");

    ASSERT_EQ(t["status"], "review") << t["error"];
    EXPECT_EQ(canonical_json(t["cues"][1]), canonical_json(locked));
    // Pending cues take the proposal's times: "a" gets 1.0 s and "c" gets 3.0 s.
    EXPECT_EQ(t["cues"][0]["time"], 1.0);
    EXPECT_EQ(t["cues"][2]["time"], 3.0);
    // The full proposal is kept beside the cues, so the 2.0 s the locked cue refused stays
    // visible.
    EXPECT_EQ(t["proposalCues"][1]["time"], 2.0);
    // Revision 3 becomes 4 and is stored as a float, hence "4.0".
    EXPECT_EQ(canonical_json(t["alignmentRevision"]), "4.0");
    // The duration comes from the result's audio_duration of 10, and its integer form is kept.
    EXPECT_EQ(canonical_json(t["duration"]), "10");
    EXPECT_EQ(canonical_json(t["review"]), R"([{"line":1}])");
    EXPECT_EQ(t["approved"], false);
    EXPECT_TRUE(t["workflowProgress"].is_null());
    EXPECT_TRUE(t["workflowTiming"]["alignmentSeconds"].is_number_float());
    EXPECT_GT(t["workflowTiming"]["alignmentSeconds"].get<double>(), 0);
    EXPECT_EQ(t["workflowTiming"]["outcome"], "completed");
    // The aligner printed nothing, so its log file exists but is empty.
    EXPECT_EQ(test::read_file(app.work("t1") / "align.log"), "");

    bool saw_preparing = false;
    for (const auto& record : app.progress_seen("t1")) {
        // The runtime-preparation stage is reported before the aligner runs.
        saw_preparing |= canonical_json(record) == R"({"label":"Đang chuẩn bị bộ AI","stage":"preparing_runtime"})";
    }
    EXPECT_TRUE(saw_preparing);

    const auto calls = app.calls();
    ASSERT_FALSE(calls.empty());
    // Comparing against the stored text shows no line ending or tag is normalised before writing
    // original.lrc.
    EXPECT_EQ(calls[0]["lrc"], lyrics);  // the lyrics file holds the stored text byte for byte
    const std::vector<std::string> args = calls[0]["args"];
    const auto work = app.work("t1");
    // The language argument is empty because this track sets none; compare the "vi" case below.
    // Both models come from the runtime's models folder.
    const std::vector<std::string> expected = {"align", "--audio", "/music/song.mp3", "--lrc",
                                               (work / "original.lrc").string(), "--language", "", "--backend", "joint",
                                               "--device", "cpu", "--threads", "4", "--unmatched", "preserve", "--model",
                                               (app.runtime / "models/phone-student-v17b-cpu").string(),
                                               "--alignment-model",
                                               (app.runtime / "models/fragment-clock-v32-cpu").string(), "--output",
                                               (work / "aligned.lrc").string(), "--overwrite"};
    EXPECT_EQ(args, expected);
}

TEST(Pipeline, AnApprovedTrackStaysApprovedWhenEveryMarkStaysLocked) {
    JobsApp app;
    app.behave("aligner", aligned());
    // No cue is pending, so nothing takes the proposal's times and approval holds. The mode
    // "Video" with a capital is not the lowercase "video" that the failure cases refuse, so this
    // job runs the aligner.
    app.add_track("t1", {{"media", "/m.mp3"}, {"approved", true}, {"language", "vi"}, {"alignmentMode", "Video"},
                         {"cues", json(R"([{"id":"1","text":"a","time":0.5,"state":"present"},
                                           {"id":"2","text":"b","time":1.5,"state":"present"},
                                           {"id":"3","text":"c","time":null,"state":"absent"}])")}});
    app.start_queue();
    const Json t = app.run_job("t1", "align");
    EXPECT_EQ(t["status"], "ready") << t["error"];
    EXPECT_EQ(t["approved"], true);
    EXPECT_EQ(t["cues"][0]["time"], 0.5);
    // Index 6 is the value after "--language", taken from the track.
    EXPECT_EQ(app.calls()[0]["args"][6], "vi");
}

// One failing job per case, each in a fresh library.
struct FailureCase {
    const char* name;
    const char* kind;
    // These fields are merged over expect_failure's base track, so a case can add a link, media or
    // a mode.
    Json track;
    // A null behaviour leaves that program's behaviour file as installed.
    Json downloader;
    Json aligner;
    // Runs after the behaviours are written and before the queue starts, to break the runtime or
    // the work folder.
    std::function<void(JobsApp&)> setup;
    // A function, so texts such as a parse error can be produced at check time from the same code
    // that makes them.
    std::function<std::string()> message;  // the stored "error"
    const char* failure_kind;              // nullptr: "failure" is null
    // Checked only when failure_kind is set. Crash cases expect 128 plus the signal number.
    int exit_code = 0;
};

// Lets googletest print a parameter by its name rather than as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Each case starts from a track with one reviewed mark at 0.5 s and revision 2, and requires both
// to come through the failure untouched.
void expect_failure(const FailureCase& c) {
    JobsApp app;
    Json extra{{"cues", json(R"([{"id":"1","text":"a","time":0.5,"state":"present","reviewed":true}])")},
               {"alignmentRevision", 2}};
    // Case fields win over the base: the base cues and revision stay unless a case names them.
    merge_json_object(extra, c.track);
    app.add_track("t1", extra);
    if (!c.downloader.is_null()) app.behave("yt-dlp", c.downloader);
    if (!c.aligner.is_null()) app.behave("aligner", c.aligner);
    if (c.setup) c.setup(app);
    app.start_queue();
    const Json t = app.run_job("t1", c.kind);

    EXPECT_EQ(t["status"], "error") << c.name;
    EXPECT_EQ(t["error"], c.message()) << c.name;
    EXPECT_TRUE(t["workflowProgress"].is_null()) << c.name;
    EXPECT_EQ(t["workflowTiming"]["outcome"], "failed") << c.name;
    // A failed job is never counted as within 30 seconds, however fast it failed.
    EXPECT_EQ(t["workflowTiming"]["within30Seconds"], false) << c.name;
    if (!c.failure_kind) {
        EXPECT_TRUE(t["failure"].is_null()) << c.name;
    } else {
        EXPECT_EQ(t["failure"]["kind"], c.failure_kind) << c.name;
        // For a signal death the exit code is 128 plus the signal number, as the crash cases
        // expect.
        EXPECT_EQ(t["failure"]["exitCode"], c.exit_code) << c.name;
        // signal stays null in every case here, crash cases included.
        EXPECT_TRUE(t["failure"]["signal"].is_null()) << c.name;
        // A failure record always carries the program's log text.
        EXPECT_TRUE(t["failure"]["log"].is_string()) << c.name;
    }
    // Earlier marks survive every failure.
    EXPECT_EQ(canonical_json(t["cues"]), canonical_json(extra["cues"])) << c.name;
    EXPECT_EQ(t["alignmentRevision"], 2) << c.name;
}

std::vector<FailureCase> step_failures() {
    const Json fetch{{"youtube", kLink}};
    const Json in_place{{"media", "/m.mp3"}};
    // Wraps a fixed message as the case's message function.
    auto text = [](std::string s) { return [s] { return s; }; };
    // The stored message for a program that failed: a fixed prefix followed by the program's
    // standard error, or nothing after the prefix when it printed none.
    auto unfinished = [](std::string tail) {
        return [tail] { return "Bộ căn chưa hoàn thành. Mốc đã duyệt được giữ nguyên. " + tail; };
    };
    return {
        {"downloader exits 1", "download", fetch, Json{{"stderr", "ERROR: Video unavailable\n"}, {"exit", 1}}, {}, {},
         unfinished("ERROR: Video unavailable\n"), "worker_failed", 1},
        {"no link", "download", Json::object(), Json{{"exit", 2}, {"stderr", "no link"}}, {}, {}, unfinished("no link"),
         "worker_failed", 2},
        {"downloader crashes", "download", fetch, Json{{"signal", SIGSEGV}}, {}, {}, unfinished(""),
         "native_runtime_fault", 128 + SIGSEGV},
        {"downloader interpreter dies", "download", fetch,
         Json{{"stderr", "Fatal Python error: Segmentation fault"}, {"exit", 3}}, {}, {},
         unfinished("Fatal Python error: Segmentation fault"), "native_runtime_fault", 3},
        {"downloader missing", "download", fetch, {}, {},
         [](JobsApp& app) { std::filesystem::remove(app.runtime / "yt-dlp"); }, text(enoent_text()), nullptr},
        {"no javascript runtime", "download", fetch, downloaded(), {},
         [](JobsApp& app) { std::filesystem::remove(app.runtime / "qjs"); },
         text("Thiếu bộ tải YouTube. Giải nén lại gói ứng dụng."), nullptr},
        {"javascript runtime is a folder", "download", fetch, downloaded(), {},
         [](JobsApp& app) {
             // A folder named qjs counts as a missing JS runtime, giving the same message.
             std::filesystem::remove(app.runtime / "qjs");
             // A missing runtime stops the job before the downloader is called.
             std::filesystem::create_directory(app.runtime / "qjs");
         },
         text("Thiếu bộ tải YouTube. Giải nén lại gói ứng dụng."), nullptr},
        {"javascript runtime is a link", "download", fetch, downloaded(), {},
         [](JobsApp& app) {
             // A symlink to a real runtime is refused as well and is reported like a missing one.
             std::filesystem::rename(app.runtime / "qjs", app.runtime / "qjs.real");
             // The link target is a working copy, so only the link itself causes the refusal.
             std::filesystem::create_symlink(app.runtime / "qjs.real", app.runtime / "qjs");
         },
         text("Thiếu bộ tải YouTube. Giải nén lại gói ứng dụng."), nullptr},
        {"no media file", "download", fetch, Json{{"info", {{"duration", 1}}}}, {}, {}, text("Tải video chưa hoàn tất."),
         nullptr},
        {"media is a folder", "download", fetch, Json{{"info", {{"duration", 1}}}}, {},
         [](JobsApp& app) { std::filesystem::create_directories(app.work("t1") / "audio.mp3"); },
         text("Tải video chưa hoàn tất."), nullptr},
        {"media is a link", "download", fetch, Json{{"info", {{"duration", 1}}}}, {},
         [](JobsApp& app) {
             // The media file is a link to a real file outside the work folder. It is not accepted
             // as a finished download.
             std::filesystem::create_directories(app.work("t1"));
             test::write_file(app.dir / "elsewhere.mp3", "x");
             std::filesystem::create_symlink(app.dir / "elsewhere.mp3", app.work("t1") / "audio.mp3");
         },
         text("Tải video chưa hoàn tất."), nullptr},
        {"no metadata", "download", fetch, Json{{"media", true}}, {}, {}, text(enoent_text()), nullptr},
        {"metadata not JSON", "download", fetch, Json{{"media", true}, {"info_raw", "{not json"}}, {}, {},
         [] { return test::error_of(parse_json("{not json")); }, nullptr},
        {"reference mode", "align", Json{{"media", "/m.mp3"}, {"alignmentMode", "reference"}}, {}, aligned(), {},
         text("Chưa cài bộ căn tham chiếu. Chạy thiết lập runtime tham chiếu trên máy này."), nullptr},
        {"video mode after its download", "align", Json{{"youtube", kLink}, {"alignmentMode", "video"}}, downloaded(),
         aligned(), {}, text("Chưa cài bộ căn tham chiếu. Chạy thiết lập runtime tham chiếu trên máy này."), nullptr},
        {"work folder blocked by a file", "download", in_place, {}, {},
         [](JobsApp& app) { test::write_file(app.state->library / "songs", "in the way"); },
         text(platform::error_text(std::make_error_code(std::errc::not_a_directory))), nullptr},
        {"lyrics file cannot be written", "align", in_place, {}, aligned(),
         [](JobsApp& app) { std::filesystem::create_directories(app.work("t1") / "original.lrc"); },
         text(platform::error_text(std::make_error_code(std::errc::is_a_directory))), nullptr},
        {"aligner exits 3", "align", in_place, {}, Json{{"stderr", "model missing"}, {"exit", 3}}, {},
         unfinished("model missing"), "worker_failed", 3},
        {"aligner crashes", "align", in_place, {}, Json{{"signal", SIGABRT}}, {}, unfinished(""), "native_runtime_fault",
         128 + SIGABRT},
        {"aligner interpreter dies", "align", in_place, {},
         Json{{"stderr", "Fatal Python error: Aborted\n"}, {"exit", 1}}, {}, unfinished("Fatal Python error: Aborted\n"),
         "native_runtime_fault", 1},
        {"aligner missing", "align", in_place, {}, {},
         [](JobsApp& app) { std::filesystem::remove(app.runtime / "aligner" / "aligner"); }, text(enoent_text()),
         nullptr},
        // A download an earlier run left is not this run's either.
        {"downloader writes nothing over an earlier download", "download", fetch, Json::object(), {},
         [](JobsApp& app) {
             // Media and metadata left by an earlier run must not pass as this run's output when
             // the downloader writes nothing.
             std::filesystem::create_directories(app.work("t1"));
             test::write_file(app.work("t1") / "audio.mp3", "media");
             test::write_file(app.work("t1") / "audio.info.json", R"({"duration":9,"title":"Stale"})");
         },
         text("Tải video chưa hoàn tất."), nullptr},
        {"downloader writes no metadata over an earlier one", "download", fetch, Json{{"media", true}}, {},
         [](JobsApp& app) {
             // Only the metadata is stale here. The error is the missing-file text, so the earlier
             // file is not read.
             std::filesystem::create_directories(app.work("t1"));
             test::write_file(app.work("t1") / "audio.info.json", R"({"duration":9,"title":"Stale"})");
         },
         text(enoent_text()), nullptr},
        {"media left as a FIFO", "download", fetch, Json{{"info", {{"title", "x"}}}, {"fifos", {"audio.mp3"}}}, {},
         {}, text("Tải video chưa hoàn tất."), nullptr},
        {"metadata beyond the limit", "download", fetch,
         Json{{"media", true},
              {"info_raw", R"({"title":"x","pad":")" + std::string(kDownloadInfoLimit, 'x') + R"("})"}},
         {}, {}, text("File kết quả quá lớn."), nullptr},
        {"aligner writes nothing", "align", in_place, {}, Json::object(), {}, text(enoent_text()), nullptr},
        // Output an earlier run left behind is not this run's.
        {"aligner writes nothing over an earlier result", "align", in_place, {}, Json::object(),
         [](JobsApp& app) {
             // Aligned output from an earlier run is not taken up either; the job fails as if
             // nothing were there.
             std::filesystem::create_directories(app.work("t1"));
             test::write_file(app.work("t1") / "aligned.lrc", "[00:01.00]a\n[00:02.00]b\n[00:03.00]c\n");
             test::write_file(app.work("t1") / "aligned.alignment.json", R"({"audio_duration":10})");
         },
         text(enoent_text()), nullptr},
        {"aligner drops a line", "align", in_place, {}, aligned("[00:01.00]a\n[00:02.00]b\n"), {},
         text("Số dòng lời đã thay đổi."), nullptr},
        {"aligner changes a line", "align", in_place, {}, aligned("[00:01.00]a\n[00:02.00]B\n[00:03.00]c\n"), {},
         text("Phải giữ nguyên lời và thứ tự."), nullptr},
        {"aligner times backwards", "align", in_place, {}, aligned("[00:03.00]a\n[00:02.00]b\n[00:03.00]c\n"), {},
         text("Mốc dòng 2 không hợp lệ hoặc sai thứ tự."), nullptr},
        {"aligner moves past a locked mark", "align", in_place, {},
         // The locked mark at 0.5 s lies beyond the new audio's length.
         Json{{"lrc", "[00:00.10]a\n[00:00.20]b\n[00:00.30]c\n"}, {"result", {{"audio_duration", 0.4}}}}, {},
         text("Mốc đã duyệt không phù hợp audio này."), nullptr},
    };
}

// One instantiation per FailureCase from step_failures.
class EveryStepFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(EveryStepFailure, IsRecordedOnTheTrack) { expect_failure(GetParam()); }

// NamedAfterCase gives each instance a name derived from the case's name.
INSTANTIATE_TEST_SUITE_P(Pipeline, EveryStepFailure, testing::ValuesIn(step_failures()), test::NamedAfterCase());

// What a worker leaves is read only as a plain file: open() on a FIFO would
// hold the job task (and every job after it, and shutdown) for good, and a
// link could lead anywhere, /dev/zero included.
TEST(Pipeline, AWorkerFileThatIsNoPlainFileFailsTheJobAndTheQueueGoesOn) {
    struct Case {
        const char* name;
        const char* kind;
        Json track;
        const char* tool;
        std::function<Json(JobsApp&)> behaviour;
    };
    // Copies a behaviour with one extra key set. "fifos" and "links" tell the scripted program
    // what to leave in place of a file.
    const auto with = [](Json behaviour, const char* key, Json value) {
        behaviour[key] = std::move(value);
        return behaviour;
    };
    const Json in_place{{"media", "/m.mp3"}};
    const Json fetch{{"youtube", kLink}};
    const Case cases[] = {
        {"aligner result left as a FIFO", "align", in_place, "aligner",
         [&](JobsApp&) { return with(aligned(), "fifos", {"aligned.alignment.json"}); }},
        {"timed lyrics left as a FIFO", "align", in_place, "aligner",
         [&](JobsApp&) { return with(aligned(), "fifos", {"aligned.lrc"}); }},
        {"video metadata left as a FIFO", "download", fetch, "yt-dlp",
         [&](JobsApp&) { return with(downloaded(), "fifos", {"audio.info.json"}); }},
        {"video metadata linked to a file elsewhere", "download", fetch, "yt-dlp",
         [&](JobsApp& app) {
             // The linked metadata is a readable, valid file. The check below shows its title
             // never reaches the track.
             const auto elsewhere = app.state->library / "elsewhere.json";
             test::write_file(elsewhere, R"({"duration":5,"title":"Elsewhere"})");
             return with(downloaded(), "links", {{"audio.info.json", elsewhere.string()}});
         }},
        {"timed lyrics linked to /dev/zero", "align", in_place, "aligner",
         [&](JobsApp&) { return with(aligned(), "links", {{"aligned.lrc", "/dev/zero"}}); }},
    };
    // Each case gets a fresh library and a fresh queue, so a held job cannot spill into the next
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobsApp app;
        app.behave(c.tool, c.behaviour(app));
        app.add_track("t1", c.track);
        // A second track with media in place shows the queue still works after the failure.
        app.add_track("t2", in_place);
        app.start_queue();
        ASSERT_OK(enqueue_track_job(*app.state, "t1", c.kind));
        // 10 s is far beyond a normal run, so a timeout means the job is stuck in open() on a
        // FIFO.
        const bool ended = app.wait_done("t1", 10s);
        EXPECT_TRUE(ended);
        if (!ended) {
            // Lets a reader held in open() go, so the test can end.
            for (const auto& entry : std::filesystem::directory_iterator(app.work("t1"))) {
                if (!entry.is_fifo()) continue;
                // Opening a FIFO for writing with O_NONBLOCK succeeds only while a reader is
                // waiting, and that open releases the reader blocked in open().
                const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
            // After release, the default timeout gives the job time to fail and clear its entry.
            ASSERT_TRUE(app.wait_done("t1"));
        }
        const Json t = app.track("t1");
        EXPECT_EQ(t["status"], "error");
        // Every non-plain worker file gets the same message and no failure record, whichever tool
        // left it.
        EXPECT_EQ(t["error"], "File kết quả không hợp lệ.");
        EXPECT_TRUE(t["failure"].is_null());
        // Proves the metadata behind the link was never read.
        EXPECT_NE(t["title"], "Elsewhere");
        // The queue goes on: a reused-media download runs to "review" after the failed job.
        EXPECT_EQ(app.run_job("t2", "download")["status"], "review");
    }
}

// The lyrics file is the step's own, but a run may have left something else
// under its name: writing through it would wait on a FIFO or write elsewhere.
TEST(Pipeline, ALyricsFileLeftAsAFifoOrALinkIsReplaced) {
    struct Case {
        const char* name;
        std::function<void(JobsApp&, const std::filesystem::path&)> leave;
    };
    const Case cases[] = {
        {"FIFO", [](JobsApp&, const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"link", [](JobsApp& app, const std::filesystem::path& file) {
             // The link's target holds "kept"; the job must not write through the link into it.
             test::write_file(app.state->library / "elsewhere.lrc", "kept");
             std::filesystem::create_symlink(app.state->library / "elsewhere.lrc", file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobsApp app;
        app.behave("aligner", aligned());
        app.add_track("t1", {{"media", "/m.mp3"}});
        // original.lrc is the file the align step writes its lyrics to.
        const auto file = app.work("t1") / "original.lrc";
        // The work folder exists before the queue starts, so the leftover entry is in place when
        // the step writes.
        std::filesystem::create_directories(app.work("t1"));
        c.leave(app, file);
        app.start_queue();
        ASSERT_OK(enqueue_track_job(*app.state, "t1", "align"));
        const bool ended = app.wait_done("t1", 10s);
        EXPECT_TRUE(ended);
        if (!ended) {
            // Lets a writer held in open() go, so the test can end.
            const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_TRUE(app.wait_done("t1"));
            if (fd >= 0) ::close(fd);
        }
        EXPECT_EQ(app.track("t1")["status"], "review") << app.track("t1")["error"];
        // The default lyrics "a\nb\nc" land in a new plain file, in place of the FIFO or link.
        EXPECT_EQ(test::read_file(file), "a\nb\nc");
        EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(file)));
        // The target is checked only if it still exists; when present it must still read "kept".
        if (std::filesystem::exists(app.state->library / "elsewhere.lrc")) {
            EXPECT_EQ(test::read_file(app.state->library / "elsewhere.lrc"), "kept");
        }
    }
}

// The downloader prints a progress line for every few KB: stored one by one
// they would each cost a commit and a snapshot.
TEST(Pipeline, DownloadProgressIsStoredAFewTimesASecondTheLatestWinning) {
    JobsApp app;
    constexpr int kLines = 3000;
    Json lines = Json::array();
    // Three thousand lines, each a byte count of i out of 3000, so the last one reads 3000 of
    // 3000.
    for (int i = 1; i <= kLines; ++i) lines.push_back("VELDRA_DOWNLOAD:" + std::to_string(i) + ":" + std::to_string(kLines));
    Json behaviour = downloaded();
    behaviour["stdout"] = lines;
    // The sleep keeps the downloader running after it prints, so the last record must be stored
    // before the program exits.
    behaviour["sleep"] = 1.0;
    app.behave("yt-dlp", behaviour);
    app.add_track("t1", {{"youtube", kLink}});
    // sqlite3_total_changes64 counts the rows changed through this connection since it opened; the
    // difference is the writes made during the job.
    const auto changes = [&] {
        std::lock_guard lock(app.state->store_mutex);
        return sqlite3_total_changes64(app.store().connection.handle());
    };
    // Reads the stored progress's completed count, or 0 while there is no progress object.
    const auto completed = [&] {
        const Json progress = app.track("t1")["workflowProgress"];
        return progress.is_object() ? progress.value("completed", 0.0) : 0.0;
    };
    app.start_queue();
    // Taken after the queue starts and before the enqueue, so the count covers only this job.
    const auto before = changes();
    ASSERT_OK(enqueue_track_job(*app.state, "t1", "download"));
    // The latest record lands while the downloader is still at work.
    EXPECT_TRUE(test::eventually([&] { return completed() == kLines; }, 20s));
    ASSERT_TRUE(app.wait_done("t1"));
    EXPECT_EQ(app.track("t1")["status"], "review");
    // The enqueue, three checkpoints and a few progress records.
    EXPECT_LT(changes() - before, 20);
}

TEST(Pipeline, ATrackIdThatLeavesTheSongsFolderIsRefused) {
    // Two dot names, a path that climbs out of songs, and a backslash. Each is stored as an id but
    // refused as a work folder.
    for (const char* id : {"..", ".", "a/../../b", "a\\b"}) {
        JobsApp app;
        // The track has media, so the refusal comes from the folder check, not from a program.
        app.add_track(id, {{"media", "/m.mp3"}});
        app.start_queue();
        const Json t = app.run_job(id, "download");
        EXPECT_EQ(t["status"], "error") << id;
        EXPECT_EQ(t["error"], "Thư mục của bài không hợp lệ.") << id;
        // library/songs/a/../../b would resolve to library/b, which must not be created.
        EXPECT_FALSE(std::filesystem::exists(app.state->library / "b")) << id;
    }
}

// A stand-in that runs until stopped, with a child of its own.
struct StopCase {
    // Name printed by SCOPED_TRACE for the case.
    const char* name;
    // The program whose pid file is watched and whose behaviour keeps it running.
    const char* tool;
    const char* kind;
    // Enough track data for the kind to reach its program: a link for the download, media for the
    // alignment.
    Json track;
};

// One case per program the queue can stop.
const StopCase kStopCases[] = {
    {"during the download", "yt-dlp", "download", Json{{"youtube", kLink}}},
    {"during the alignment", "aligner", "align", Json{{"media", "/m.mp3"}}},
};

// Two pids in the tool's file mean the program and the child it starts with "grandchild" are both
// running.
bool wait_for_pids(JobsApp& app, const std::string& tool) {
    return test::eventually([&] { return app.pids(tool).size() == 2; }, 20s);
}

TEST(Pipeline, CancelStopsTheRunningProgramAtOnce) {
    for (const auto& c : kStopCases) {
        SCOPED_TRACE(c.name);
        JobsApp app;
        // A 60 s sleep keeps the program busy far longer than the 5 s the stop is allowed.
        app.behave(c.tool, Json{{"sleep", 60}, {"grandchild", true}});
        Json extra = c.track;
        // A reviewed mark that must come through the cancel unchanged.
        extra["cues"] = json(R"([{"id":"1","text":"a","time":0.5,"state":"present","reviewed":true}])");
        app.add_track("t1", extra);
        // Used after the cancel to show the queue goes on.
        app.add_track("t2", {{"media", "/m.mp3"}});
        app.start_queue();
        ASSERT_OK(enqueue_track_job(*app.state, "t1", c.kind));
        ASSERT_TRUE(wait_for_pids(app, c.tool));

        const auto started = std::chrono::steady_clock::now();
        // The status turns "cancelled" as soon as the cancel returns, before the job's entry is
        // gone.
        ASSERT_OK(cancel_track_job(*app.state, "t1"));
        EXPECT_EQ(app.track("t1")["status"], "cancelled");
        ASSERT_TRUE(app.wait_done("t1", 10s));
        // Well under the 60 s sleep, so the program was killed, not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // Both the program and its child must be gone, so the stop reaches the child too.
        for (int pid : app.pids(c.tool)) EXPECT_TRUE(test::eventually([&] { return process_gone(pid); })) << pid;

        const Json t = app.track("t1");
        EXPECT_EQ(t["status"], "cancelled");
        EXPECT_TRUE(t["error"].is_null());
        EXPECT_TRUE(t["failure"].is_null());
        EXPECT_EQ(t["cues"], extra["cues"]);
        EXPECT_EQ(t["workflowTiming"]["outcome"], "cancelled");
        const auto log = std::string(c.tool) == "yt-dlp" ? "download.log" : "align.log";
        // The log is replaced with the stop message, whichever program was stopped.
        EXPECT_EQ(test::read_file(app.work("t1") / log), "Đã dừng.");

        // The queue goes on with the next job.
        EXPECT_EQ(app.run_job("t2", "download")["status"], "review");
    }
}

TEST(Pipeline, ShutdownStopsTheRunAndLeavesTheTrackForTheNextStart) {
    for (const auto& c : kStopCases) {
        SCOPED_TRACE(c.name);
        JobsApp app;
        app.behave(c.tool, Json{{"sleep", 60}, {"grandchild", true}});
        app.add_track("t1", c.track);
        app.start_queue();
        ASSERT_OK(enqueue_track_job(*app.state, "t1", c.kind));
        ASSERT_TRUE(wait_for_pids(app, c.tool));
        // The job is running, and whatever status it holds must survive the shutdown.
        const std::string busy = app.track("t1")["status"];

        // Cancelling the shutdown token ends the queue; joining the runner waits for io.run to
        // return, so the checks below see the final state. The destructor then finds the thread
        // already joined.
        app.state->shutdown.cancel();
        app.runner.join();
        // The shutdown stops both processes, just as a cancel does.
        for (int pid : app.pids(c.tool)) EXPECT_TRUE(test::eventually([&] { return process_gone(pid); })) << pid;
        const Json t = app.track("t1");
        // Unlike a cancel, shutdown leaves the busy status and no error, so the job can be taken
        // up at the next start.
        EXPECT_EQ(t["status"], busy);
        EXPECT_TRUE(t["error"].is_null());
    }
}

}  // namespace
}  // namespace veldra
