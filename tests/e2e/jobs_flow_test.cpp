// Alignment jobs against the real backend, with stand-ins for the
// downloader and the aligner in the application folder's runtime: a link
// downloaded and aligned, cancels that leave no process behind, a job that
// survives a killed backend, and what a worker inherits.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"
#include "support/standins.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLyrics = "[00:01.00]Một\n[00:02.00]Hai\n[00:03.00]Ba\n";
constexpr std::string_view kLink = "https://youtu.be/abc";

fs::path runtime_of(const RunningBackend& backend) { return backend.app.root() / "resources" / "runtime"; }

Json downloaded() {
    return Json{{"stdout", {"[download] starting", "VELDRA_DOWNLOAD:524288:2097152", "VELDRA_DOWNLOAD:2097152:2097152"}},
                {"media", true},
                {"info", {{"duration", 120.5}, {"title", "Tên thật"}}},
                // Progress stays on the track a while, so a snapshot shows it.
                {"sleep", 0.5}};
}

Json aligned() {
    return Json{{"lrc", "[00:01.10]Một\n[00:02.20]Hai\n[00:03.30]Ba\n"},
                {"result", {{"audio_duration", 120.5}, {"lines", {{{"line", 1}}}}}}};
}

// When creation fails, value("id", "") yields an empty id, so later requests on it fail as
// expectations rather than crashing the test.
std::string create_linked_track(std::uint16_t port) {
    auto created = api_post(port, "/api/tracks", {{"lrc", kLyrics}, {"youtube", kLink}, {"alignmentMode", "legacy"}});
    EXPECT_EQ(created.status, 200) << created.body;
    return created.json().value("id", "");
}

// A missing id gives a null Json, so checks on its fields fail instead of throwing.
Json summary_of(const Json& state, const std::string& id) {
    for (const auto& t : state["tracks"]) {
        if (t["id"] == id) return t;
    }
    return Json();
}

Json track_state(std::uint16_t port, const std::string& id) { return summary_of(api_get(port, "/api/state").json(), id); }

// Reads whitespace-separated numbers from <tool>.pids in the runtime folder. A missing file gives
// an empty list.
std::vector<int> pids_of(const fs::path& runtime, const std::string& tool) {
    std::vector<int> out;
    std::ifstream in(runtime / (tool + ".pids"));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
}

TEST(JobsFlow, ALinkIsDownloadedAlignedAndReadyForReview) {
    RunningBackend backend;
    const auto port = backend.port;
    const fs::path runtime = runtime_of(backend);
    install_standins(runtime);
    set_standin_behaviour(runtime, "yt-dlp", downloaded());
    set_standin_behaviour(runtime, "aligner", aligned());

    // The first line is marked by hand and locked before the machine runs.
    const std::string id = create_linked_track(port);
    // The board has one cue per lyric line. Cue 0 is set by hand to 0.5 s and marked reviewed, and
    // the export must keep that value rather than the aligner's 1.1 s.
    JsonList cues = api_get(port, "/api/tracks/" + id + "/review").json()["cues"];
    cues[0]["time"] = 0.5;
    cues[0]["state"] = "present";
    cues[0]["reviewed"] = true;
    ASSERT_EQ(api_post(port, "/api/tracks/" + id + "/review", {{"cues", cues}, {"approve", false}}).status, 200);

    // The initial state is consumed before the align request, so it is not counted among the job's
    // statuses.
    WsClient viewer(port);
    ASSERT_TRUE(viewer.next_of("state"));
    ASSERT_EQ(api_post(port, "/api/tracks/" + id + "/align").status, 200);

    std::vector<std::string> statuses;
    bool byte_progress = false;
    // Only changes of status are recorded, until review or error. For example, states queued,
    // downloading, downloading, aligning, review yield four entries.
    while (statuses.empty() || (statuses.back() != "review" && statuses.back() != "error")) {
        auto state = viewer.next_of("state", 10s);
        ASSERT_TRUE(state) << "statuses so far: " << Json(statuses).dump();
        const Json track = summary_of(*state, id);
        const std::string status = track.value("status", "");
        if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
        const Json& progress = track["workflowProgress"];
        if (status == "downloading" && progress.is_object() && progress.value("unit", "") == "bytes") {
            byte_progress = true;
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "downloading", "aligning", "review"}))
        << track_state(port, id).dump();
    EXPECT_TRUE(byte_progress);

    const Json exported = api_get(port, "/api/tracks/" + id + "/alignment").json();
    ASSERT_EQ(exported["proposal"].size(), 3u) << exported.dump();
    // Proposal times come from the aligner's LRC (2.2 s for the second line), while row 0 keeps
    // the hand-set 0.5 s and its reviewed flag.
    EXPECT_EQ(exported["proposal"][1]["time"], 2.2);
    EXPECT_EQ(exported["rows"][0]["time"], 0.5);
    EXPECT_EQ(exported["rows"][0]["reviewed"], true);
    const Json summary = track_state(port, id);
    // A track still under its default name takes the video's.
    EXPECT_EQ(summary["title"], "Tên thật");
    EXPECT_EQ(summary["duration"], 120.5);
    EXPECT_EQ(backend.stop(), 0);
}

// A cancel ends the running program and everything it started, without
// waiting for them.
TEST(JobsFlow, CancelLeavesTheTrackCancelledAndNoProcessBehind) {
    struct Case {
        const char* tool;
        const char* status;
    };
    // Each tool is cancelled in a fresh backend. When the aligner is the target, the downloader
    // finishes normally so that the job reaches aligning.
    for (const Case c : {Case{"yt-dlp", "downloading"}, Case{"aligner", "aligning"}}) {
        SCOPED_TRACE(c.tool);
        RunningBackend backend;
        const auto port = backend.port;
        const fs::path runtime = runtime_of(backend);
        install_standins(runtime);
        set_standin_behaviour(runtime, "yt-dlp", std::string(c.tool) == "yt-dlp"
                                                     ? Json{{"sleep", 60}, {"grandchild", true}}
                                                     : downloaded());
        set_standin_behaviour(runtime, "aligner", Json{{"sleep", 60}, {"grandchild", true}});

        const std::string id = create_linked_track(port);
        ASSERT_EQ(api_post(port, "/api/tracks/" + id + "/align").status, 200);
        ASSERT_TRUE(eventually([&] { return pids_of(runtime, c.tool).size() == 2; }, 20s));
        ASSERT_EQ(track_state(port, id)["status"], c.status);

        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(api_post(port, "/api/tracks/" + id + "/cancel").status, 200);
        const auto pids = pids_of(runtime, c.tool);
        // A cancel that ended nothing would leave both for the stand-in's
        // 60 s; how fast a good one is, is a benchmark's figure.
        EXPECT_TRUE(eventually([&] { return std::ranges::all_of(pids, process_gone); }, 15s));
        // Measured from just before the cancel request, so this covers both the request and the
        // wait for both processes to disappear.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
        EXPECT_EQ(track_state(port, id)["status"], "cancelled");
        // Nothing the ended job does later changes that.
        std::this_thread::sleep_for(300ms);
        // The status is checked again after 300 ms, so a late exit of the ended tool cannot have
        // changed it.
        EXPECT_EQ(track_state(port, id)["status"], "cancelled");
        EXPECT_EQ(backend.stop(), 0);
    }
}

// An aligner that ends well but leaves its result as a FIFO: the job fails,
// the next one runs, and a shutdown line still ends the backend.
TEST(JobsFlow, AResultLeftAsAFifoFailsItsJobAndHoldsNothingUp) {
    RunningBackend backend;
    const auto port = backend.port;
    const fs::path runtime = runtime_of(backend);
    install_standins(runtime);
    set_standin_behaviour(runtime, "yt-dlp", Json{{"media", true}, {"info", {{"duration", 120.5}}}});
    // Same successful result as aligned(), but with "fifos" naming the result file that is left
    // behind as a FIFO.
    Json fifo = aligned();
    fifo["fifos"] = {"aligned.alignment.json"};
    set_standin_behaviour(runtime, "aligner", fifo);

    const std::string first = create_linked_track(port);
    ASSERT_EQ(api_post(port, "/api/tracks/" + first + "/align").status, 200);
    EXPECT_TRUE(eventually([&] { return track_state(port, first)["status"] == "error"; }, 20s))
        << track_state(port, first).dump();
    EXPECT_EQ(track_state(port, first)["error"], "File kết quả không hợp lệ.");

    // The second job uses a normal aligner. Reaching review within 20 s shows that the FIFO did
    // not block the next job.
    set_standin_behaviour(runtime, "aligner", aligned());
    const std::string second = create_linked_track(port);
    ASSERT_EQ(api_post(port, "/api/tracks/" + second + "/align").status, 200);
    EXPECT_TRUE(eventually([&] { return track_state(port, second)["status"] == "review"; }, 20s))
        << track_state(port, second).dump();
    EXPECT_EQ(backend.stop(), 0);
}

// A worker holds its three standard streams and nothing of the backend's.
TEST(JobsFlow, AWorkerInheritsOnlyItsStandardStreams) {
    RunningBackend backend;
    const fs::path runtime = runtime_of(backend);
    install_standins(runtime);
    // The long sleep keeps the downloader alive while its descriptors are read under /proc.
    set_standin_behaviour(runtime, "yt-dlp", Json{{"sleep", 60}});
    WsClient viewer(backend.port);
    const std::string id = create_linked_track(backend.port);
    ASSERT_EQ(api_post(backend.port, "/api/tracks/" + id + "/download").status, 200);
    ASSERT_TRUE(eventually([&] { return pids_of(runtime, "yt-dlp").size() == 1; }, 20s));
    const int pid = pids_of(runtime, "yt-dlp")[0];
    std::vector<std::string> fds;
    // Each entry in /proc/<pid>/fd is one open descriptor of the worker; only 0, 1 and 2 may
    // appear, and 0 must point at /dev/null.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.push_back(entry.path().filename().string());
    }
    std::ranges::sort(fds);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    EXPECT_EQ(api_post(backend.port, "/api/tracks/" + id + "/cancel").status, 200);
    EXPECT_EQ(backend.stop(), 0);
}

// Killed mid-job, the next start queues the interrupted tracks again in
// their old order and runs them.
TEST(JobsFlow, AKilledBackendRequeuesItsJobsOnRestart) {
    AppFolder app;
    TempDir home;
    const fs::path runtime = app.root() / "resources" / "runtime";
    install_standins(runtime);
    set_standin_behaviour(runtime, "yt-dlp", Json{{"sleep", 60}});
    std::string first, second;
    {
        auto process = BackendProcess::start_backend(app, shell_environment(app, home.path()));
        auto ready = process.wait_rpc("ready");
        ASSERT_TRUE(ready);
        const std::string url = (*ready)["url"];
        // The port is taken from the number after the last colon of the ready URL.
        const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        first = create_linked_track(port);
        second = create_linked_track(port);
        ASSERT_EQ(api_post(port, "/api/tracks/" + first + "/download").status, 200);
        // The first track gets a download job and the second an align job. The 60 s downloader
        // sleep keeps both unfinished when the backend is killed.
        ASSERT_EQ(api_post(port, "/api/tracks/" + second + "/align").status, 200);
        ASSERT_TRUE(eventually([&] { return track_state(port, first)["status"] == "downloading"; }, 20s));
        ::kill(process.pid(), SIGKILL);
        ASSERT_TRUE(process.wait_exit());
    }
    // The orphaned stand-in died with the backend.
    for (int pid : pids_of(runtime, "yt-dlp")) EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 2s));

    // The tools now succeed, and calls.jsonl is removed so the call log covers only the restarted
    // backend.
    set_standin_behaviour(runtime, "yt-dlp", downloaded());
    set_standin_behaviour(runtime, "aligner", aligned());
    std::filesystem::remove(runtime / "calls.jsonl");
    auto process = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    auto ready = process.wait_rpc("ready");
    ASSERT_TRUE(ready) << process.stderr_text();
    const std::string url = (*ready)["url"];
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    ASSERT_TRUE(eventually(
        [&] { return track_state(port, first)["status"] == "review" && track_state(port, second)["status"] == "review"; },
        30s))
        << track_state(port, first).dump() << track_state(port, second).dump();
    const Json a = track_state(port, first), b = track_state(port, second);
    EXPECT_EQ(a["jobKind"], "download");
    EXPECT_EQ(b["jobKind"], "align");
    // The order survives the restart: the first track's requeued job still precedes the second's.
    EXPECT_LT(a["jobQueuedOrder"].get<std::uint64_t>(), b["jobQueuedOrder"].get<std::uint64_t>());
    EXPECT_GT(a["jobQueuedOrder"].get<std::uint64_t>(), 2u);
    // They ran in that order: the first download started before the second.
    std::ifstream calls(runtime / "calls.jsonl");
    std::vector<bool> started;  // whether each download was the first track's
    // Each downloader start is told apart by its -o output path, which holds the track id. The
    // list records, in start order, whether each start was the first track's; [true, false] means
    // the first track started first.
    for (std::string line; std::getline(calls, line);) {
        const Json call = Json::parse(line);
        if (call["tool"] != "yt-dlp" || call["event"] != "start") continue;
        const JsonList args = call["args"];
        const auto output = std::ranges::find(args, Json("-o"));
        ASSERT_NE(output, args.end());
        started.push_back((output + 1)->get<std::string>().find(first) != std::string::npos);
    }
    EXPECT_EQ(started, (std::vector<bool>{true, false}));
    // A clean shutdown after the restart must still end with exit status 0.
    process.shutdown();
    EXPECT_EQ(process.wait_exit(), 0);
}

}  // namespace
}  // namespace veldra::test
