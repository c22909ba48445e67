// Reference alignment against the real backend: a track made from a link in
// the default mode is downloaded and read by the reference engine set up in
// the runtime folder, shows the engine's progress live, reuses its verified
// result, and ends cleanly on a cancel; without an engine it says so.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"
#include "support/reference_standin.hpp"
#include "support/standins.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLyrics = "[00:01.00]Một\n[00:02.00]Hai\n[00:03.00]Ba\n";

fs::path runtime_of(const RunningBackend& backend) { return backend.app.root() / "resources" / "runtime"; }

// Finds the track's summary in a state message's "tracks" list by id, or returns a null Json.
// State messages sent before the track exists give the null.
Json summary_of(const Json& state, const std::string& id) {
    for (const auto& t : state["tracks"]) {
        if (t["id"] == id) return t;
    }
    return Json();
}

Json track_state(std::uint16_t port, const std::string& id) { return summary_of(api_get(port, "/api/state").json(), id); }

// No "alignmentMode": a new track's default.
std::string create_linked_track(std::uint16_t port) {
    // An empty id comes back when the reply carries none, and the calls built on it then fail
    // visibly.
    auto created = api_post(port, "/api/tracks", {{"lrc", kLyrics}, {"youtube", "https://youtu.be/abc"}});
    EXPECT_EQ(created.status, 200) << created.body;
    return created.json().value("id", "");
}

void downloads_a_video(const fs::path& runtime) {
    install_standins(runtime);
    set_standin_behaviour(runtime, "yt-dlp", Json{{"media", true}, {"info", {{"duration", 120.5}, {"title", "Bài"}}}});
}

// Polls the REST state, not the WebSocket, for up to 30 s.
bool wait_status(std::uint16_t port, const std::string& id, const std::string& status) {
    return eventually([&] { return track_state(port, id).value("status", "") == status; }, 30s);
}

TEST(ReferenceFlow, ALinkInTheDefaultModeIsReadFromTheVideoAndReusedWhileUnchanged) {
    RunningBackend backend;
    const auto port = backend.port;
    const fs::path runtime = runtime_of(backend);
    downloads_a_video(runtime);
    ReferenceStandin engine(backend.home.path() / "engine-setup", runtime);
    engine.behave({{"progress", {{{"path", "progress.json"},
                                  {"json", {{"stage", "registered_pixels"}, {"completed", 2}, {"total", 8}}}}}},
                   {"hold", true}});
    // Health reports the engine as available once it is installed. The engine-less test expects
    // false.
    EXPECT_EQ(api_get(port, "/api/health").json()["referenceAvailable"], true);

    // The viewer attaches before the track exists so it sees every status from "new". Its first
    // state message is consumed here.
    WsClient viewer(port);
    ASSERT_TRUE(viewer.next_of("state"));
    const std::string id = create_linked_track(port);
    ASSERT_EQ(api_post(port, "/api/tracks/" + id + "/align").status, 200);

    std::vector<std::string> statuses;
    bool watcher_shown = false;
    // Broadcasts are read until the track reaches review or error. A status is recorded only when
    // it changes, so the whole sequence can be compared at once.
    while (statuses.empty() || (statuses.back() != "review" && statuses.back() != "error")) {
        auto state = viewer.next_of("state", 30s);
        ASSERT_TRUE(state) << "statuses so far: " << Json(statuses).dump();
        const Json track = summary_of(*state, id);
        if (!track.is_object()) continue;
        const std::string status = track.value("status", "");
        if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
        const Json progress = track.value("workflowProgress", Json());
        // The engine's progress shows under this label with its own counts. Only after that is the
        // engine released, so the check proves progress is shown while the engine still runs.
        if (progress.is_object() && progress.value("label", "") == "Đang theo dõi dòng chữ") {
            EXPECT_EQ(progress["completed"], 2);
            EXPECT_EQ(progress["total"], 8);
            watcher_shown = true;
            engine.release();
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"new", "queued", "downloading", "aligning", "review"}))
        << track_state(port, id).dump();
    EXPECT_TRUE(watcher_shown);

    // The first run writes app-result.json into its run folder, is marked as not reused, and
    // starts the engine exactly once.
    const Json first = track_state(port, id);
    ASSERT_TRUE(first.contains("referenceReport")) << first.dump();
    const fs::path run_folder = first["referenceReport"]["outputDir"].get<std::string>();
    EXPECT_TRUE(fs::exists(run_folder / "app-result.json")) << run_folder;
    EXPECT_EQ(first["referenceReport"]["resultReused"], false);
    EXPECT_EQ(first["workflowTiming"]["resultReused"], false);
    ASSERT_EQ(engine.starts().size(), 1u);

    // Nothing changed: the verified result is used again, no worker starts.
    engine.behave(Json::object());
    ASSERT_EQ(api_post(port, "/api/tracks/" + id + "/align").status, 200);
    // The wait needs resultReused as well, because the status alone is already "review" from the
    // first run.
    ASSERT_TRUE(eventually([&] {
        const Json t = track_state(port, id);
        return t.value("status", "") == "review" && t["workflowTiming"].value("resultReused", false);
    }, 30s)) << track_state(port, id).dump();
    const Json second = track_state(port, id);
    // The reused result points at the first run's folder, and the engine start count stays at one.
    EXPECT_EQ(second["referenceReport"]["outputDir"], run_folder.string());
    EXPECT_EQ(engine.starts().size(), 1u);
    EXPECT_EQ(backend.stop(), 0);
}

TEST(ReferenceFlow, ACancelMidRunLeavesNoWorker) {
    RunningBackend backend;
    const auto port = backend.port;
    downloads_a_video(runtime_of(backend));
    ReferenceStandin engine(backend.home.path() / "engine-setup", runtime_of(backend));
    // The hold keeps the engine running, so the cancel lands mid-run.
    engine.behave({{"hold", true}});

    const std::string id = create_linked_track(port);
    ASSERT_EQ(api_post(port, "/api/tracks/" + id + "/align").status, 200);
    ASSERT_TRUE(eventually([&] { return engine.starts().size() == 1; }, 30s));
    const int pid = engine.starts()[0]["pid"];
    ASSERT_EQ(api_post(port, "/api/tracks/" + id + "/cancel").status, 200);
    EXPECT_TRUE(wait_status(port, id, "cancelled"));
    // The cancelled status alone is not enough: the engine process itself must be gone within 10
    // s.
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 10s)) << pid;
    EXPECT_EQ(backend.stop(), 0);
}

// No engine is installed here, so health reports it missing. The align request is still accepted,
// and the job ends in error with exactly this message.
TEST(ReferenceFlow, WithoutAnEngineTheJobSaysWhatIsMissing) {
    RunningBackend backend;
    const auto port = backend.port;
    downloads_a_video(runtime_of(backend));
    EXPECT_EQ(api_get(port, "/api/health").json()["referenceAvailable"], false);

    const std::string id = create_linked_track(port);
    ASSERT_EQ(api_post(port, "/api/tracks/" + id + "/align").status, 200);
    ASSERT_TRUE(wait_status(port, id, "error"));
    EXPECT_EQ(track_state(port, id)["error"],
              "Chưa cài bộ căn tham chiếu. Chạy thiết lập runtime tham chiếu trên máy này.");
    EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace veldra::test
