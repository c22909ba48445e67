/*
 * Tests the state snapshot that the backend builds from the shared app state and broadcasts to
 * clients, and the update controller's status. Each test makes a TestApp and writes tracks through
 * save while holding store_mutex. It then reads the snapshot through snapshot_of, or checks what
 * app.sent_events returns. The broadcast tests pin down three rules: a message read earlier is
 * dropped once a later one has gone out, requests made while a build runs are merged, and nothing
 * is sent after shutdown is cancelled. Each sent_events call returns only what was sent since the
 * previous call.
 */
#include <gtest/gtest.h>

#include "backend/core/app_fixture.hpp"
#include "backend/core/snapshot.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

// Uses EXPECT rather than ASSERT, so a failed build is recorded and the test goes on with an empty
// Json, whose lookups then fail the later checks.
Json snapshot_of(TestApp& app) {
    auto snapshot = build_state_snapshot(*app.state);
    EXPECT_TRUE(snapshot) << error_of(snapshot);
    return snapshot ? *snapshot : Json();
}

// An ASSERT failure here returns only from this helper; the calling test keeps running with the
// failure recorded.
void save(TestApp& app, const Json& track) {
    std::lock_guard lock(app.state->store_mutex);
    ASSERT_OK(save_track(app.store().connection, track));
}

TEST(StateSnapshot, EmptyLibraryHasEveryKey) {
    TestApp app;
    auto snapshot = snapshot_of(app);
    std::vector<std::string> keys;
    // Keys come out in the object's iteration order, which is sorted, so the list below fixes both
    // the exact key set and that order.
    for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ai", "alignmentQueue", "engineConnected", "history", "nowPlayingUrl",
                                              "overlayUrl", "playback", "playlistUrl", "queueIds", "queueUrl",
                                              "settings", "storage", "track", "tracks", "updates"}));
    for (const char* empty : {"tracks", "queueIds", "history", "alignmentQueue"}) EXPECT_EQ(snapshot[empty], Json::array());
    EXPECT_EQ(snapshot["track"], nullptr);
    EXPECT_EQ(snapshot["engineConnected"], false);
    EXPECT_EQ(snapshot["overlayUrl"], "http://127.0.0.1:18767/overlay");
    EXPECT_EQ(snapshot["queueUrl"], "http://127.0.0.1:18767/queue");
    // Storage reports the fixture's temp folder as its root, with portable and canOpen both true.
    EXPECT_EQ(canonical_json(snapshot["storage"]),
              canonical_json(Json{{"canOpen", true}, {"portable", true}, {"root", app.dir.path().string()}}));
    EXPECT_EQ(canonical_json(snapshot["ai"]), R"({"device":"cpu","progress":null,"status":"not-installed"})");
    EXPECT_EQ(snapshot["updates"]["status"], "idle");

    // With the flag set, the text carries "type":"state" inside the same object, serialized
    // between "tracks" and "updates" in key order.
    const auto message = state_snapshot_text(*app.state, true).value();
    EXPECT_TRUE(message.find(R"("tracks":[],"type":"state","updates":{)") != std::string::npos) << message;
}

TEST(StateSnapshot, TrackSummariesHideInternalsAndComputeTheirFlags) {
    TestApp app;
    // The fields given here are the ones the summary must drop or recompute: the stored canPlay
    // false and completeProposal true are replaced by values worked out from the track, which are
    // true and false.
    auto approved = app.add_playable("approved", {{"originalLrc", "one\ntwo"},
                                                  {"review", {{"x", 1}}},
                                                  {"proposalCues", Json::array()},
                                                  {"reference", {{"audio", "/x"}}},
                                                  {"canPlay", false},
                                                  {"completeProposal", true}});
    // A queued status keeps a track unplayable even though it has media.
    app.add_playable("busy", {{"status", "queued"}});
    // Approved but with empty media, so it is also unplayable.
    save(app, {{"id", "nomedia"}, {"approved", true}, {"media", ""}});

    auto tracks = snapshot_of(app)["tracks"];
    // Summaries keep library order, so index 0 is the first track saved.
    ASSERT_EQ(tracks.size(), 3u);
    for (const char* hidden : {"media", "originalLrc", "review", "proposalCues", "reference"}) {
        EXPECT_FALSE(tracks[0].contains(hidden)) << hidden;
    }
    EXPECT_EQ(tracks[0]["canPlay"], true);
    EXPECT_EQ(tracks[0]["completeProposal"], false);
    EXPECT_EQ(tracks[0]["title"], "approved");
    EXPECT_EQ(tracks[1]["canPlay"], false);
    EXPECT_EQ(tracks[2]["canPlay"], false);
}

TEST(StateSnapshot, AlignmentQueueFollowsJobOrderThenLibraryOrder) {
    TestApp app;
    save(app, {{"id", "late"}, {"status", "aligning"}, {"jobQueuedOrder", 9}});
    save(app, {{"id", "same1"}, {"status", "queued"}, {"jobQueuedOrder", 4}});
    save(app, {{"id", "idle"}, {"status", "ready"}, {"jobQueuedOrder", 1}});
    save(app, {{"id", "same2"}, {"status", "downloading"}, {"jobQueuedOrder", 4.0}});
    save(app, {{"id", "unordered"}, {"status", "queued"}});
    // Only tracks in aligning, queued or downloading status enter the queue, so the ready "idle"
    // track is left out. Worked order: "unordered" has no order and comes first; same1 (4) and
    // same2 (4.0) compare equal and keep save order; late (9) comes last.
    EXPECT_EQ(snapshot_of(app)["alignmentQueue"], Json({"unordered", "same1", "same2", "late"}));
}

TEST(StateSnapshot, CurrentTrackInCompactForm) {
    TestApp app;
    const Json cues = Json::array({{{"id", "1"}, {"text", "a"}, {"time", 1.5}, {"state", "present"}, {"reviewed", true}},
                                   {{"id", "2"}, {"text", "b"}, {"time", nullptr}, {"state", "pending"}},
                                   {{"id", "3"}, {"text", "c"}, {"time", 3.0}, {"state", "absent"}}});
    struct Case {
        const char* media;
        bool video;
    };
    // Video is decided by the file extension, in any letter case. Only the file name counts: a
    // ".webm" folder holding an mp3 gives false, and a name with no extension gives false.
    for (const auto& c : {Case{"/x/song.MP4", true}, Case{"/x/clip.WebM", true}, Case{"/x/a.mkv", true},
                          Case{"/x.webm/song.mp3", false}, Case{"/x/noext", false}}) {
        // Each round saves the same id, so it replaces the media of track t.
        save(app, {{"id", "t"}, {"media", c.media}, {"cues", cues}, {"artist", 5}, {"language", "vi"}});
        {
            std::lock_guard lock(app.state->store_mutex);
            app.store().playback["trackId"] = "t";
        }
        auto track = snapshot_of(app)["track"];
        EXPECT_EQ(track["videoAvailable"], c.video) << c.media;
        // The compact form has exactly eight keys. A numeric artist becomes an empty string, while
        // a missing approved or title comes out null.
        EXPECT_EQ(track.size(), 8u);
        EXPECT_EQ(track["artist"], "");
        EXPECT_EQ(track["approved"], nullptr);
        EXPECT_EQ(track["title"], nullptr);
        EXPECT_EQ(track["language"], "vi");
        // Of the three cues only the first, present with a time, is kept; the pending cue with a
        // null time and the absent one are dropped.
        ASSERT_EQ(track["cues"].size(), 1u);
        EXPECT_EQ(track["cues"][0]["id"], "1");
    }

    {
        std::lock_guard lock(app.state->store_mutex);
        // Points playback at an id that has no track.
        app.store().playback["trackId"] = "deleted";
    }
    auto snapshot = snapshot_of(app);
    EXPECT_EQ(snapshot["track"], nullptr);
    // The dangling id stays in playback while track is null.
    EXPECT_EQ(snapshot["playback"]["trackId"], "deleted");
}

// Two broadcasts built side by side: the one read later may finish first,
// and the earlier read must then not overwrite what clients were shown.
TEST(StateSnapshot, ABroadcastReadBeforeOneAlreadySentIsDropped) {
    TestApp app;
    save(app, Json{{"id", "a"}, {"title", "old"}});
    auto older = read_state_message(*app.state);
    ASSERT_TRUE(older);
    save(app, Json{{"id", "a"}, {"title", "new"}});
    auto newer = read_state_message(*app.state);
    ASSERT_TRUE(newer);
    // Clears the events the saves produced, so only the two sends below are counted.
    app.sent_events();

    // The newer message goes out first, so the older one, read earlier, must then be dropped.
    send_state_message(*app.state, *newer);
    send_state_message(*app.state, *older);
    auto sent = app.sent_events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["tracks"][0]["title"], "new");

    // Later reads go out as before.
    broadcast_state(*app.state);
    // A fresh read is newer than everything sent, so it goes out.
    EXPECT_EQ(app.sent_events().size(), 1u);
}

// A stream of changes: every request returns at once, fewer snapshots are
// built than asked for, and the last one sent shows the last change.
TEST(StateSnapshot, CoalescedBroadcastsEndWithTheLatestState) {
    TestApp app;
    // Forty cues of 100 characters on each of twenty tracks make every snapshot costly to build,
    // so requests pile up while a build is running.
    JsonList cues(40, Json{{"id", "r"}, {"text", std::string(100, 'x')}});
    for (int i = 0; i < 20; ++i) save(app, Json{{"id", "t" + std::to_string(i)}, {"title", "0"}, {"cues", cues}});
    app.sent_events();
    for (int n = 1; n <= 60; ++n) {
        save(app, Json{{"id", "t0"}, {"title", std::to_string(n)}, {"cues", cues}});
        // Each request returns without waiting for a build.
        request_broadcast(*app.state);
    }
    // The worker counts as idle once coalesced_running is false, read under broadcast_mutex.
    const auto idle = [&] {
        std::lock_guard lock(app.state->broadcast_mutex);
        return !app.state->coalesced_running;
    };
    ASSERT_TRUE(eventually(idle, std::chrono::seconds(30)));
    const auto sent = app.sent_events();
    ASSERT_FALSE(sent.empty());
    // Fewer than 60 sends shows the requests were merged, yet the last send must still carry title
    // 60.
    EXPECT_LT(sent.size(), 60u);
    EXPECT_EQ(sent.back()["tracks"][0]["title"], "60");
}

TEST(StateSnapshot, HistoryListsEachTrackOnceNewestFirst) {
    TestApp app;
    save(app, {{"id", "a"}});
    save(app, {{"id", "b"}});
    {
        std::lock_guard lock(app.state->store_mutex);
        auto& db = app.store().connection;
        // Plays: a at 100, b at 200, a again at 300, and an unknown id at 400.
        ASSERT_OK(record_play(db, "a", 100));
        ASSERT_OK(record_play(db, "b", 200));
        ASSERT_OK(record_play(db, "a", 300));
        ASSERT_OK(record_play(db, "ghost", 400));
    }
    // a appears once, with its latest play (at 300, seq 3), ahead of b. The ghost play, seq 4, is
    // left out because no such track exists.
    EXPECT_EQ(canonical_json(snapshot_of(app)["history"]),
              R"([{"at":300,"id":"a","seq":3},{"at":200,"id":"b","seq":2}])");
}

TEST(BroadcastState, SendsTheStateUnlessShuttingDown) {
    TestApp app;
    broadcast_state(*app.state);
    auto sent = app.sent_events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "state");

    // Once shutdown is cancelled, broadcast_state sends nothing.
    app.state->shutdown.cancel();
    broadcast_state(*app.state);
    EXPECT_TRUE(app.sent_events().empty());
}

TEST(BroadcastState, StatusPatchesBroadcast) {
    TestApp app;
    // Each patch broadcasts one message. The patched fields merge into the existing status, so
    // device cpu and currentVersion remain.
    app.state->ai->patch_ai_status({{"status", "installing"}, {"progress", {{"percent", 5}}}});
    app.state->updates->patch_update_status({{"status", "checking"}});
    auto sent = app.sent_events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["ai"]["status"], "installing");
    EXPECT_EQ(sent[0]["ai"]["device"], "cpu");
    EXPECT_EQ(sent[1]["updates"]["status"], "checking");
    EXPECT_EQ(sent[1]["updates"]["currentVersion"], "0.7.0");
}

}  // namespace
}  // namespace veldra::test

namespace veldra::test {
namespace {

TEST(UpdateController, CarriesTheAppliersLastResult) {
    struct Case {
        const char* file;  // nullptr: no file
        const char* last_result;
    };
    // A readable last-result.json is carried as it stands; broken JSON and a missing file both
    // give null.
    for (const auto& c : {Case{R"({"status":"updated","version":"0.7.0"})", R"({"status":"updated","version":"0.7.0"})"},
                          Case{"{broken", "null"}, Case{nullptr, "null"}}) {
        TempDir home;
        if (c.file) write_file(home / "updates" / "last-result.json", c.file);
        // The controller gets the app folder under home and home itself; the result file is found
        // under home/updates.
        auto controller = new_update_controller(home / "app", home.path());
        EXPECT_EQ(canonical_json(controller->update_status_snapshot()),
                  std::string(R"({"currentVersion":"0.7.0","error":null,"lastResult":)") + c.last_result +
                      R"(,"progress":null,"release":null,"status":"idle"})");
    }
}

}  // namespace
}  // namespace veldra::test
