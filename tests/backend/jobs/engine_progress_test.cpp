// The reference engine's progress files: which one a round picks, how it is
// read, and the watch that relays it to the track while the worker runs.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/jobs/engine_progress.hpp"
#include "jobs_fixture.hpp"

namespace veldra {
namespace {

using namespace std::chrono_literals;
using test::json;
namespace fs = std::filesystem;

// Default modification time for placed files; records report it in milliseconds as updatedAt, so a
// file stamped kT shows 1700000000000.0.
constexpr std::int64_t kT = 1'700'000'000;  // a Unix time in seconds

// What sits at a progress.json path: a regular file, a FIFO, a symlink, or a directory holding its
// own progress.json; the pick cases expect only Text to be read.
enum class Kind { Text, Fifo, Link, Folder };

// One progress.json to lay out under a run folder; sec and nsec become its modification time, so
// several entries can be ordered by age.
struct ProgressEntry {
    std::string folder;  // under the run folder; "" for the run folder itself
    std::string text;    // the file's bytes (Text), or the link's target's
    std::int64_t sec = kT;
    long nsec = 0;
    Kind kind = Kind::Text;
};

// Sets access and modification time to the same instant; AT_SYMLINK_NOFOLLOW stamps a link itself
// rather than its target. A failed ASSERT only returns from this helper, but it still fails the
// running test.
void set_time(const fs::path& path, std::int64_t sec, long nsec) {
    const timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Builds <run>/<folder>/progress.json, creates the parent folders, fills the path according to the
// kind, then stamps it with the entry's time.
void place(const fs::path& run, const ProgressEntry& entry) {
    const fs::path path = (entry.folder.empty() ? run : run / entry.folder) / "progress.json";
    fs::create_directories(path.parent_path());
    switch (entry.kind) {
        case Kind::Text:
            test::write_file(path, entry.text);
            break;
        case Kind::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Kind::Link: {
            // The target is a usable file, newer than anything else placed.
            const fs::path target = run / ("target-" + std::to_string(std::hash<std::string>{}(entry.folder)));
            test::write_file(target, entry.text);
            // The target is stamped 1000 seconds after the entry, so a reader that followed the
            // link would see the newest data of the run.
            set_time(target, entry.sec + 1000, 0);
            fs::create_symlink(target, path);
            break;
        }
        case Kind::Folder:
            // The progress.json path becomes a directory, with a readable progress.json inside it.
            fs::create_directories(path);
            test::write_file(path / "progress.json", entry.text);
            break;
    }
    // Stamped last, because writing the file, or writing into the directory for Folder, would move
    // the time set earlier.
    set_time(path, entry.sec, entry.nsec);
}

// Inserts spaces before the last character, the closing brace, so the JSON stays valid and the
// text is exactly size bytes; object must be non-empty and no longer than size. Example: the
// 17-byte {"stage":"ready"} padded to 8192 gains 8175 spaces.
std::string padded(std::string_view object, std::size_t size) {
    std::string text(object);
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
}

// Uses unit "frames", while the expected record says "files": an unknown unit is replaced, whereas
// "bytes" in the next case is kept. Percent is 3/12 = 25.
const std::string kMotion = R"({"stage":"motion_pixels","completed":3,"total":12,"unit":"frames"})";
const std::string kMotionRecord = R"({"completed":3.0,"label":"Đang theo dõi dòng chữ","percent":25.0,
    "stage":"motion_pixels","total":12.0,"unit":"files","updatedAt":1700000000000.0})";

// One pick scenario; duration is the total that video_seconds falls back on when the file gives no
// positive total.
struct PickCase {
    const char* name;
    std::vector<ProgressEntry> files;
    double duration;
    const char* expected;  // the record, or nullptr for none
};

// The rules shown by the cases are: video_seconds sets the reading-video stage and the seconds
// unit, with percent = completed/total × 100 (30/120 = 25, 30/60 = 50). Numbers without a numeric
// total are dropped. Stage ids match exactly. Ties in time go to the place searched first. Files
// over 8192 bytes are skipped, as are non-regular files and times before 1970.
TEST(EngineProgress, PicksTheNewestUsableFile) {
    const PickCase cases[] = {
        {"no file", {}, 120, nullptr},
        {"stage with numbers in an unknown unit", {{"", kMotion}}, 0, kMotionRecord.c_str()},
        {"known unit kept", {{"", R"({"stage":"ready","completed":1.5,"total":3,"unit":"bytes"})"}}, 0,
         R"({"completed":1.5,"label":"Đang hoàn tất","percent":50.0,"stage":"ready","total":3.0,"unit":"bytes",
             "updatedAt":1700000000000.0})"},
        {"video seconds over the duration", {{"", R"({"video_seconds":30})"}}, 120,
         R"({"completed":30.0,"label":"Đang đọc lời trong video","percent":25.0,"stage":"reading_video_lyrics",
             "total":120.0,"unit":"seconds","updatedAt":1700000000000.0})"},
        {"video seconds over a null stage", {{"", R"({"stage":null,"video_seconds":30})"}}, 120,
         R"({"completed":30.0,"label":"Đang đọc lời trong video","percent":25.0,"stage":"reading_video_lyrics",
             "total":120.0,"unit":"seconds","updatedAt":1700000000000.0})"},
        {"video seconds over its own total", {{"", R"({"video_seconds":30,"total":60})"}}, 120,
         R"({"completed":30.0,"label":"Đang đọc lời trong video","percent":50.0,"stage":"reading_video_lyrics",
             "total":60.0,"unit":"seconds","updatedAt":1700000000000.0})"},
        {"total 0 falls back to the duration", {{"", R"({"video_seconds":30,"total":0})"}}, 120,
         R"({"completed":30.0,"label":"Đang đọc lời trong video","percent":25.0,"stage":"reading_video_lyrics",
             "total":120.0,"unit":"seconds","updatedAt":1700000000000.0})"},
        {"total 0 and no duration", {{"", R"({"video_seconds":30,"total":0})"}}, 0,
         R"({"label":"Đang đọc lời trong video","stage":"reading_video_lyrics","updatedAt":1700000000000.0})"},
        {"video seconds override completed and unit",
         {{"", R"({"stage":"motion_pixels","video_seconds":6,"completed":3,"total":12,"unit":"bytes"})"}}, 120,
         R"({"completed":6.0,"label":"Đang theo dõi dòng chữ","percent":50.0,"stage":"motion_pixels","total":12.0,
             "unit":"seconds","updatedAt":1700000000000.0})"},
        {"completed without total", {{"", R"({"stage":"read_lyrics","completed":3,"unit":"files"})"}}, 120,
         R"({"label":"Đang đọc lời trong video","stage":"read_lyrics","updatedAt":1700000000000.0})"},
        {"numbers that are not numbers", {{"", R"({"stage":"read_lyrics","completed":"3","total":true})"}}, 120,
         R"({"label":"Đang đọc lời trong video","stage":"read_lyrics","updatedAt":1700000000000.0})"},
        {"byte-order mark", {{"", "\xEF\xBB\xBF{\"stage\":\"ready\"}"}}, 0,
         R"({"label":"Đang hoàn tất","stage":"ready","updatedAt":1700000000000.0})"},
        {"sub-second time", {{"", R"({"stage":"ready"})", kT, 250'000'000}}, 0,
         R"({"label":"Đang hoàn tất","stage":"ready","updatedAt":1700000000250.0})"},
        {"capitalised id", {{"", R"({"stage":"Ready"})"}}, 0, nullptr},
        {"unknown id", {{"", R"({"stage":"warming_up"})"}}, 0, nullptr},
        {"empty id", {{"", R"({"stage":""})"}}, 0, nullptr},
        {"stage not a text", {{"", R"({"stage":5,"video_seconds":30})"}}, 120, nullptr},
        {"no stage, no video seconds", {{"", R"({"completed":3,"total":12})"}}, 120, nullptr},
        {"not an object", {{"", R"(["ready"])"}}, 0, nullptr},
        {"bad JSON", {{"", R"({"stage":"ready")"}}, 0, nullptr},
        {"same time: earlier place wins",
         {{"complete", R"({"stage":"ready"})"}, {"pipeline/baseline", kMotion}}, 0, kMotionRecord.c_str()},
        {"newer under complete/pipeline beats older in the run folder",
         {{"", kMotion, kT - 5}, {"complete/pipeline", R"({"stage":"lexical_heads"})", kT, 1'000'000}}, 0,
         R"({"label":"Đang kiểm tra đầu câu","stage":"lexical_heads","updatedAt":1700000000001.0})"},
        {"each of the deeper places is read",
         {{"pipeline/baseline/base", R"({"stage":"ready"})", kT - 3}, {"complete/pipeline/baseline/base", kMotion}}, 0,
         kMotionRecord.c_str()},
        {"a newer unusable file leaves the older usable one",
         {{"", R"({"stage":"Ready"})", kT + 10}, {"complete/pipeline/baseline", kMotion}}, 0, kMotionRecord.c_str()},
        {"file of 8192 bytes read", {{"", padded(R"({"stage":"ready"})", 8192)}}, 0,
         R"({"label":"Đang hoàn tất","stage":"ready","updatedAt":1700000000000.0})"},
        {"file of 9000 bytes skipped", {{"", padded(R"({"stage":"ready"})", 9000), kT + 10}, {"complete", kMotion}}, 0,
         kMotionRecord.c_str()},
        {"FIFO skipped", {{"", "", kT + 10, 0, Kind::Fifo}, {"complete", kMotion}}, 0, kMotionRecord.c_str()},
        {"link skipped", {{"", R"({"stage":"ready"})", kT + 10, 0, Kind::Link}, {"complete", kMotion}}, 0,
         kMotionRecord.c_str()},
        {"folder skipped", {{"", R"({"stage":"ready"})", kT + 10, 0, Kind::Folder}, {"complete", kMotion}}, 0,
         kMotionRecord.c_str()},
        {"time before 1970 skipped", {{"", R"({"stage":"ready"})", -100}}, 0, nullptr},
    };
    // Each case gets its own temporary run folder, so no file from one case can win in another.
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path run = dir / "run";
        fs::create_directories(run);
        for (const auto& entry : c.files) place(run, entry);
        // On a file system that cannot store a negative time, an absent record would prove
        // nothing, so the case is reported as failed instead.
        if (std::string_view(c.name) == "time before 1970 skipped") {
            struct stat st {};
            ASSERT_EQ(::stat((run / "progress.json").c_str(), &st), 0);
            if (st.st_mtim.tv_sec >= 0) {
                ADD_FAILURE() << "this file system cannot hold a time before 1970";
                continue;
            }
        }
        const auto got = newest_engine_progress(run, c.duration);
        if (!c.expected) {
            // value_or lets the message show what was picked when nothing should have been.
            EXPECT_FALSE(got.has_value()) << c.name << ": " << canonical_json(got.value_or(Json()));
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            const Json want = json(c.expected);
            // Both sides are printed in canonical form, so a mismatch shows key by key.
            EXPECT_TRUE(json_equal(*got, want)) << c.name << "\n got " << canonical_json(*got) << "\nwant "
                                                << canonical_json(want);
        }
    }
}

// A track owned by a queued job that nothing runs, and the job's run folder.
struct WatchApp : test::JobsApp {
    // Popped from the queue in the constructor, so no runner takes it; the watch checks this job's
    // id and token.
    QueuedJob job;
    fs::path run;

    // Enqueueing writes the queued record, whose stage "queued" the cancel test relies on; the
    // queue is never started.
    WatchApp() {
        add_track("t1");
        EXPECT_OK(enqueue_track_job(*state, "t1", "align"));
        job = *state->job_queue->try_pop();
        run = dir / "run";
        fs::create_directories(run);
    }

    // Writes a regular file at the given whole second, with no sub-second part.
    void write_progress(const std::string& folder, const std::string& text, std::int64_t sec) {
        place(run, {folder, text, sec});
    }

    // Null when the track has no workflowProgress, so callers can read fields without a check.
    Json progress() { return track("t1").value("workflowProgress", Json()); }

    // Writes straight to the store under its mutex, without the job ownership check, as a marker
    // that any later publish would overwrite.
    void set_progress(const Json& value) {
        std::lock_guard lock(state->store_mutex);
        auto got = get_track(state->store.connection, "t1");
        ASSERT_TRUE(got && *got);
        (**got)["workflowProgress"] = value;
        ASSERT_OK(save_track(state->store.connection, **got));
    }

    // The watch's task holds the state; it has ended once only the test does.
    bool wait_watch_ended(long holders) {
        // holders is the state's use count taken before the watch started; it returns to that
        // value once the watch's task has dropped its reference.
        return test::eventually([&] { return state.use_count() == holders; });
    }
};

TEST(EngineProgressWatch, PublishesEachNewFileOnce) {
    WatchApp app;
    // Taken before the watch exists, so it counts only the test's own references.
    const long holders = app.state.use_count();
    app.write_progress("", R"({"video_seconds":30})", kT);
    auto watch = start_watch_engine_progress(*app.state, app.job, app.run, 120);

    // Polls until the first round publishes; kT seconds become kT*1000 ms.
    ASSERT_TRUE(test::eventually([&] { return app.progress().value("updatedAt", 0.0) == kT * 1000.0; }));
    EXPECT_TRUE(json_equal(app.progress(), json(R"({"completed":30.0,"label":"Đang đọc lời trong video",
        "percent":25.0,"stage":"reading_video_lyrics","total":120.0,"unit":"seconds","updatedAt":1700000000000.0})")));

    // Unchanged files are not published again, even when rewritten with the same time.
    app.set_progress(Json{{"stage", "marker"}});
    // The new content has the same time as the published file, so it is not published again.
    app.write_progress("", R"({"video_seconds":60})", kT);
    // Gives the watch time for further rounds before checking that the marker survived them.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(app.progress()["stage"], "marker");

    // A newer file elsewhere is.
    app.write_progress("complete/pipeline", R"({"stage":"motion_pixels","completed":3,"total":12})", kT + 1);
    ASSERT_TRUE(test::eventually([&] { return app.progress().value("updatedAt", 0.0) == (kT + 1) * 1000.0; }));
    EXPECT_EQ(app.progress()["stage"], "motion_pixels");

    // stop() alone must end the task, which then drops its reference to the state.
    watch.stop();
    EXPECT_TRUE(app.wait_watch_ended(holders));
}

TEST(EngineProgressWatch, EndsWhenTheJobIsCancelled) {
    WatchApp app;
    const long holders = app.state.use_count();
    auto watch = start_watch_engine_progress(*app.state, app.job, app.run, 120);
    // Lets the watch start its rounds before the token is cancelled, so the end is caused by the
    // cancel and not by a stop.
    std::this_thread::sleep_for(50ms);
    app.job.token.cancel();
    EXPECT_TRUE(app.wait_watch_ended(holders));

    // Cancelled before it starts: no round publishes anything.
    WatchApp other;
    const long other_holders = other.state.use_count();
    other.write_progress("", R"({"stage":"ready"})", kT);
    other.job.token.cancel();
    // The token is already cancelled and duration is 0; the file is usable, so the stage staying
    // "queued" shows that no round ran to publishing.
    auto late = start_watch_engine_progress(*other.state, other.job, other.run, 0);
    EXPECT_TRUE(other.wait_watch_ended(other_holders));
    EXPECT_EQ(other.progress()["stage"], "queued");
}

TEST(EngineProgressWatch, StopWithoutWaitingLeavesNothingBehind) {
    WatchApp app;
    const long holders = app.state.use_count();
    // Every place holds a full-sized file, so a round takes long enough for
    // stops to land inside it.
    const char* places[] = {"",         "pipeline",          "pipeline/baseline",          "pipeline/baseline/base",
                            "complete", "complete/pipeline", "complete/pipeline/baseline", "complete/pipeline/baseline/base"};
    // Each file is 8192 bytes, the largest size that is read, at times kT to kT+7, so every round
    // reads all eight places.
    for (int i = 0; i < 8; ++i) app.write_progress(places[i], padded(R"({"video_seconds":3})", 8192), kT + i);
    // Every new watch publishes on its first round, so stops land before,
    // during and after that round; the step's copies die right after stop.
    for (int i = 0; i < 300; ++i) {
        {
            // Heap copies freed right after stop(), so a watch that used the caller's job or path
            // after stop() returned would read freed memory.
            auto job = std::make_unique<QueuedJob>(app.job);
            auto folder = std::make_unique<fs::path>(app.run);
            auto watch = start_watch_engine_progress(*app.state, *job, *folder, 120);
            // Odd rounds wait 50 µs × (i mod 40) before stopping, e.g. 350 µs for i = 7, up to
            // 1950 µs; even rounds stop at once.
            if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 40)));
            watch.stop();
        }
        // What the step publishes after stop() stays: no late round overwrites it.
        const Json mine{{"stage", "after stop"}, {"round", i}};
        // Written after stop(); any round still publishing would replace it before the check
        // below.
        app.set_progress(mine);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Waits up to five seconds for the watch's task to let go of the state.
        while (app.state.use_count() != holders && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_EQ(app.state.use_count(), holders) << "round " << i;
        ASSERT_TRUE(json_equal(app.progress(), mine)) << "round " << i << ": " << canonical_json(app.progress());
    }

    // Destroying the handle stops it as well.
    { auto watch = start_watch_engine_progress(*app.state, app.job, app.run, 120); }
    EXPECT_TRUE(app.wait_watch_ended(holders));
}

}  // namespace
}  // namespace veldra
