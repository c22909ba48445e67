// A new user's first song, against the real backend: upload, create, rename,
// queue, review, approve, download, delete; and the exported LRC read back
// by ffmpeg's own LRC reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "backend/util/files.hpp"
#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"
#include "support/result_checks.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;

// The last mark, 01:02.05, is 62.05 s; the review times below match these three marks.
constexpr std::string_view kLyrics = "[00:01.20]Dòng một\n[00:03.45]Dòng hai\n[01:02.05]Dòng ba\n";

bool has_track(const Json& state, const std::string& id) {
    return std::ranges::any_of(state["tracks"], [&](const Json& t) { return t["id"] == id; });
}

// Packet times of an LRC file as ffprobe's LRC demuxer reads them.
std::vector<double> ffprobe_times(const fs::path& file) {
    // The packet dump is written beside the LRC file in the backend's home and then read back.
    // pts_time is a string in ffprobe's JSON, hence the stod.
    const fs::path out = file.parent_path() / "packets.json";
    const std::string command = "ffprobe -v error -show_packets -of json '" + file.string() + "' > '" +
                                out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    auto parsed = read_json_file(out);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
    std::vector<double> times;
    if (!parsed) return times;
    for (const auto& packet : (*parsed)["packets"]) times.push_back(std::stod(packet["pts_time"].get<std::string>()));
    return times;
}

TEST(LibraryFlow, ANewUsersFirstSongFromUploadToDownload) {
    RunningBackend backend;
    const auto port = backend.port;
    WsClient viewer(port);
    ASSERT_TRUE(viewer.next_of("state"));

    // Create from an upload with three lines; every client sees it.
    const std::string media = upload_media(port, "Song.MP3", "ID3 not really audio");
    // The upload's media id links the track to that stored file, which is checked after the delete
    // below.
    auto created = api_post(port, "/api/tracks", {{"lrc", kLyrics}, {"mediaId", media}, {"title", "Bài đầu"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json()["id"];
    EXPECT_TRUE(has_track(api_get(port, "/api/state").json(), id));
    auto shown = viewer.next_of("state");
    ASSERT_TRUE(shown);
    EXPECT_TRUE(has_track(*shown, id));

    // A link is kept normalised; a bad one writes nothing.
    auto linked = api_post(port, "/api/tracks", {{"lrc", kLyrics}, {"youtube", "https://YOUTU.BE/abc"}});
    // An upper-case host in the link is still accepted.
    ASSERT_EQ(linked.status, 200) << linked.body;
    const std::string other = linked.json()["id"];
    // A look-alike host is refused with this exact body, and the count of two tracks below shows
    // that nothing was written for it.
    auto refused = api_post(port, "/api/tracks", {{"lrc", kLyrics}, {"youtube", "https://youtube.com.evil/x"}});
    EXPECT_EQ(refused.body, R"({"error":"Nhập link YouTube hợp lệ."})");
    auto state = api_get(port, "/api/state").json();
    ASSERT_EQ(state["tracks"].size(), 2u);

    // Rename, queue, reorder, remove.
    ASSERT_EQ(api_post(port, "/api/tracks/" + id + "/metadata", {{"title", "Tên mới"}, {"artist", "Ai đó"}}).status,
              200);
    // After moving to the end, queueIds is [other, id], with other ahead of id.
    EXPECT_EQ(api_post(port, "/api/queue/" + id, {{"moveToEnd", true}}).status, 200);
    EXPECT_EQ(api_get(port, "/api/state").json()["queueIds"], Json::array({other, id}));
    // A reorder sends the full list of ids in their new order.
    EXPECT_EQ(api_post(port, "/api/queue", {{"ids", {id, other}}}).status, 200);
    // DELETE goes through http_request, so the x-ra-vo guard header has to be given explicitly.
    EXPECT_EQ(http_request(port, "DELETE", "/api/queue/" + other, {{"x-ra-vo", "1"}}).status, 200);
    state = api_get(port, "/api/state").json();
    EXPECT_EQ(state["queueIds"], Json::array({id}));
    const auto summary = std::ranges::find_if(state["tracks"], [&](const Json& t) { return t["id"] == id; });
    EXPECT_EQ((*summary)["title"], "Tên mới");

    // Review: open a board, work a little, save unapproved, then approve.
    auto board = api_get(port, "/api/tracks/" + id + "/review").json();
    JsonList cues = board["cues"];
    ASSERT_EQ(cues.size(), 3u);
    // Seconds that match the three lyric marks, including 62.05 for 01:02.05.
    const double times[] = {1.2, 3.45, 62.05};
    for (std::size_t i = 0; i < cues.size(); ++i) {
        cues[i]["time"] = times[i];
        cues[i]["state"] = "present";
    }
    // A review session is opened and ticked with 500 ms of activity on cue 0 before any save.
    const std::string session = api_post(port, "/api/tracks/" + id + "/review-session").json()["id"];
    auto tick = api_post(port, "/api/tracks/" + id + "/review-session/" + session + "/tick",
                         {{"activeMs", 500}, {"listenedRowId", cues[0]["id"]}});
    ASSERT_EQ(tick.status, 200) << tick.body;
    // The first, unapproved save sends revision 0; the approving save that follows sends none.
    ASSERT_EQ(api_post(port, "/api/tracks/" + id + "/review", {{"cues", cues}, {"approve", false}, {"revision", 0}})
                  .status,
              200);
    auto saved = api_post(port, "/api/tracks/" + id + "/review", {{"cues", cues}, {"approve", true}});
    ASSERT_EQ(saved.status, 200) << saved.body;

    // Downloads, with the offset from the settings.
    ASSERT_EQ(api_post(port, "/api/settings", {{"offset", 250}}).status, 200);
    auto lrc = api_get(port, "/api/tracks/" + id + "/lrc");
    ASSERT_EQ(lrc.status, 200) << lrc.body;
    EXPECT_EQ(lrc.header("content-disposition"), "attachment; filename=\"ra-vo.lrc\"");
    auto draft = api_get(port, "/api/tracks/" + id + "/lrc?draft=1");
    ASSERT_EQ(draft.status, 200) << draft.body;
    EXPECT_EQ(draft.header("content-disposition"), "attachment; filename=\"ra-vo.draft.lrc\"");
    auto alignment = api_get(port, "/api/tracks/" + id + "/alignment");
    EXPECT_EQ(alignment.json()["approved"], true);
    EXPECT_EQ(alignment.json()["reviewHistory"], Json::array());
    auto audit = api_get(port, "/api/workflow-audit");
    EXPECT_EQ(audit.header("content-disposition"), "attachment; filename=\"ra-vo.workflow.json\"");
    // The audit counts both created tracks, the linked one included.
    EXPECT_EQ(audit.json()["tracks"].size(), 2u);
    EXPECT_EQ(audit.json()["reviews"].size(), 1u);

    // What a player makes of the file: the marks, shifted by the offset.
    const fs::path file = backend.home.path() / "ra-vo.lrc";
    ASSERT_OK(atomic_write(file, lrc.body));
    const auto read_back = ffprobe_times(file);
    ASSERT_EQ(read_back.size(), 3u) << lrc.body;
    // The 0.0051 s tolerance allows for the hundredths in LRC times; for example, 62.05 + 0.25
    // must read back within 0.0051 of 62.30.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(read_back[i], times[i] + 0.25, 0.0051) << i;

    // Delete: gone from the state and the queue, its upload kept.
    ASSERT_EQ(http_request(port, "DELETE", "/api/tracks/" + id, {{"x-ra-vo", "1"}}).status, 200);
    state = api_get(port, "/api/state").json();
    EXPECT_FALSE(has_track(state, id));
    EXPECT_EQ(state["queueIds"], Json::array());
    EXPECT_TRUE(fs::exists(backend.home.path() / "library" / "uploads" / media));
    EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace veldra::test
