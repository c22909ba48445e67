// Player actions and engine events against a stand-in engine channel.
#include <gtest/gtest.h>

#include "backend/core/player.hpp"
#include "backend/core/snapshot.hpp"
#include "backend/core/app_fixture.hpp"

namespace veldra::test {
namespace {

// Copies the playback object under the store lock, so each check reads one consistent copy.
Json playback(TestApp& app) {
    std::lock_guard lock(app.state->store_mutex);
    return app.store().playback;
}

// The queue's track ids in queue order, read under the store lock.
std::vector<std::string> queue_of(TestApp& app) {
    std::lock_guard lock(app.state->store_mutex);
    return *list_queue_ids(app.store().connection);
}

std::vector<Json> history_of(TestApp& app) {
    std::lock_guard lock(app.state->store_mutex);
    return *recent_history(app.store().connection);
}

// Runs one player command and gives back its error text, for the cases that must be refused.
std::string error_of_action(TestApp& app, const Json& body) { return error_of(run_player_command(*app.state, body)); }

// "busy" has status "aligning", "draft" is not approved and "gone" is deleted, so only "a" and "b"
// can play. Three "next" calls give a, b, then b again, with only two load commands.
TEST(PlayerNext, WalksThePlayableQueuedTracksWithoutWrapping) {
    TestApp app;
    auto engine = app.attach_engine();
    app.add_playable("busy", {{"status", "aligning"}});
    app.add_playable("a");
    app.add_playable("draft", {{"approved", false}});
    app.add_playable("b");
    app.add_playable("gone");
    {
        std::lock_guard lock(app.state->store_mutex);
        ASSERT_OK(delete_track(app.store().connection, "gone"));
    }

    ASSERT_OK(run_player_command(*app.state, {{"action", "next"}}));
    EXPECT_EQ(playback(app)["trackId"], "a");
    ASSERT_OK(run_player_command(*app.state, {{"action", "next"}}));
    EXPECT_EQ(playback(app)["trackId"], "b");
    // The last playable track: nothing more to load, playback stays.
    ASSERT_OK(run_player_command(*app.state, {{"action", "next"}}));
    EXPECT_EQ(playback(app)["trackId"], "b");

    auto commands = drain_commands(engine);
    ASSERT_EQ(commands.size(), 2u);
    // The first load carries the track id, play set to true, and the default volume 0.8 that is
    // checked again later in this file.
    EXPECT_EQ(canonical_json(commands[0]), R"({"id":"a","play":true,"type":"load","volume":0.8})");
    EXPECT_EQ(commands[1]["id"], "b");
    // Each "next" shows the state, changed or not.
    EXPECT_EQ(app.sent_events().size(), 3u);
}

// A playing track that turned busy keeps its place: "next" goes on after it,
// and after the last one it does not wrap to the top.
TEST(PlayerNext, GoesOnAfterAPlayingTrackThatTurnedBusy) {
    // One run per track that is playing when it turns busy.
    struct Case {
        const char* playing;
        Json expected;  // the track playing after "next"
    };
    // From "b" the next playable track is "c"; from "c", the last one, playback stays on "c"
    // rather than going back to "a".
    for (const Case& c : {Case{"b", "c"}, Case{"c", "c"}}) {
        SCOPED_TRACE(c.playing);
        TestApp app;
        auto engine = app.attach_engine();
        for (const char* id : {"a", "b", "c"}) app.add_playable(id);
        ASSERT_OK(run_player_command(*app.state, {{"action", "select"}, {"id", c.playing}}));
        {
            std::lock_guard lock(app.state->store_mutex);
            auto track = get_track(app.store().connection, c.playing);
            ASSERT_TRUE(track && *track);
            (**track)["status"] = "queued";
            ASSERT_OK(save_track(app.store().connection, **track));
        }
        // Drops the select's load command so that only what "next" sends is counted.
        drain_commands(engine);

        ASSERT_OK(run_player_command(*app.state, {{"action", "next"}}));
        EXPECT_EQ(playback(app)["trackId"], c.expected);
        // A move to another track sends one load; staying put sends none.
        EXPECT_EQ(drain_commands(engine).size(), c.expected == c.playing ? 0u : 1u);
    }
}

// With nothing queued, "next" still succeeds, leaves trackId null and sends one state.
TEST(PlayerNext, EmptyQueueLoadsNothingAndSucceeds) {
    TestApp app;
    auto engine = app.attach_engine();
    ASSERT_OK(run_player_command(*app.state, {{"action", "next"}}));
    EXPECT_TRUE(drain_commands(engine).empty());
    EXPECT_EQ(playback(app)["trackId"], nullptr);
    EXPECT_EQ(app.sent_events().size(), 1u);
}

// Select adds the track back at the end of the queue. Selecting the same track again restarts it
// at 0 and sends a second load, but adds no history row.
TEST(PlayerSelect, AppendsToTheQueueAndRestartsWithoutANewHistoryRow) {
    TestApp app;
    auto engine = app.attach_engine();
    app.add_playable("a");
    app.add_playable("b");
    {
        std::lock_guard lock(app.state->store_mutex);
        // Takes "a" out of the queue first, so the select must add it back, after "b".
        ASSERT_OK(remove_from_queue(app.store().connection, "a"));
    }
    ASSERT_OK(run_player_command(*app.state, {{"action", "select"}, {"id", "a"}}));
    EXPECT_EQ(queue_of(app), (std::vector<std::string>{"b", "a"}));
    auto state = playback(app);
    EXPECT_EQ(state["trackId"], "a");
    EXPECT_EQ(state["paused"], false);
    // The duration comes from the track data that add_playable stores; the test expects 200.5.
    EXPECT_EQ(state["duration"], 200.5);

    {
        std::lock_guard lock(app.state->store_mutex);
        app.store().playback["position"] = 42.0;
    }
    // The position was set to 42 by hand just above; selecting again must reset it to 0.
    ASSERT_OK(run_player_command(*app.state, {{"action", "select"}, {"id", "a"}}));
    EXPECT_EQ(playback(app)["position"], 0);
    EXPECT_EQ(history_of(app).size(), 1u);
    EXPECT_EQ(drain_commands(engine).size(), 2u);
}

// An unknown id and a missing id give the same message. A track with no media and one whose file
// was deleted both count as audio not ready. Refused selects send no state.
TEST(PlayerSelect, RefusesTracksThatCannotPlay) {
    TestApp app;
    app.attach_engine();
    app.add_playable("draft", {{"approved", false}});
    app.add_playable("nofile");
    // Deleting the media file makes "nofile" fail the file check, even though its track record is
    // still there.
    std::filesystem::remove(app.dir / "media" / "nofile.mp3");
    {
        std::lock_guard lock(app.state->store_mutex);
        ASSERT_OK(save_track(app.store().connection, {{"id", "nomedia"}, {"approved", true}}));
    }
    EXPECT_EQ(error_of_action(app, {{"action", "select"}, {"id", "missing"}}), "Không tìm thấy bài.");
    EXPECT_EQ(error_of_action(app, {{"action", "select"}}), "Không tìm thấy bài.");
    EXPECT_EQ(error_of_action(app, {{"action", "select"}, {"id", "nomedia"}}), "Audio chưa sẵn sàng.");
    EXPECT_EQ(error_of_action(app, {{"action", "select"}, {"id", "nofile"}}), "Audio chưa sẵn sàng.");
    EXPECT_EQ(error_of_action(app, {{"action", "select"}, {"id", "draft"}}),
              "Chờ căn xong hoặc bổ sung mốc còn trống trước khi phát.");
    EXPECT_TRUE(app.sent_events().empty());
}

// Seek accepts 0 up to the duration 200.5 inclusive and rejects 200.51 and -0.1. Volume accepts 0
// to 1 inclusive. Numeric strings are taken as numbers; other text, unknown actions, a non-text
// action and a body that is not an object are refused.
TEST(PlayerActions, SeekAndVolumeChecks) {
    TestApp app;
    auto engine = app.attach_engine();
    app.add_playable("a");
    ASSERT_OK(run_player_command(*app.state, {{"action", "select"}, {"id", "a"}}));
    drain_commands(engine);

    struct Case {
        Json body;
        const char* error;  // "" when accepted
    };
    const std::vector<Case> cases = {
        {{{"action", "seek"}, {"position", 200.5}}, ""},
        {{{"action", "seek"}, {"position", "12.25"}}, ""},
        {{{"action", "seek"}, {"position", 200.51}}, "Mốc tua không hợp lệ."},
        {{{"action", "seek"}, {"position", -0.1}}, "Mốc tua không hợp lệ."},
        {{{"action", "seek"}, {"position", "abc"}}, "Mốc tua không hợp lệ."},
        {{{"action", "seek"}}, "Mốc tua không hợp lệ."},
        {{{"action", "volume"}, {"volume", 0}}, ""},
        {{{"action", "volume"}, {"volume", "1"}}, ""},
        {{{"action", "volume"}, {"volume", 1.01}}, "Âm lượng không hợp lệ."},
        {{{"action", "volume"}, {"volume", -0.1}}, "Âm lượng không hợp lệ."},
        {{{"action", "play"}}, ""},
        {{{"action", "pause"}}, ""},
        {{{"action", "stop"}}, "Lệnh không hợp lệ."},
        {{{"action", 5}}, "Lệnh không hợp lệ."},
        {Json::array(), "Lệnh không hợp lệ."},
    };
    for (const auto& c : cases) {
        auto done = run_player_command(*app.state, c.body);
        // An empty `error` text means the command must succeed; any other text is the exact
        // message expected.
        if (*c.error) {
            ASSERT_FALSE(done) << canonical_json(c.body);
            EXPECT_EQ(done.error().message, c.error) << canonical_json(c.body);
        } else {
            EXPECT_TRUE(done) << canonical_json(c.body) << ": " << error_of(done);
        }
    }
    // The six accepted commands, in order: seek 200.5, seek 12.25, volume 0, volume 1, play,
    // pause; the string "1" reaches the engine as the number 1.0.
    const auto commands = drain_commands(engine);
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(canonical_json(commands[0]), R"({"position":200.5,"type":"seek"})");
    EXPECT_EQ(canonical_json(commands[1]), R"({"position":12.25,"type":"seek"})");
    EXPECT_EQ(canonical_json(commands[3]), R"({"type":"volume","volume":1.0})");
    EXPECT_EQ(playback(app)["volume"], 1.0);

    // The next load carries the new volume.
    ASSERT_OK(run_player_command(*app.state, {{"action", "volume"}, {"volume", 0.25}}));
    ASSERT_OK(run_player_command(*app.state, {{"action", "select"}, {"id", "a"}}));
    // The volume 0.25 set just before is carried by the load that the select sends.
    EXPECT_EQ(drain_commands(engine).back()["volume"], 0.25);
}

// With no engine attached every command that sends something fails with the same message, and a
// refused volume change leaves the stored volume at 0.8.
TEST(PlayerActions, WithoutEngineEverySendFailsAndVolumeStays) {
    TestApp app;
    app.add_playable("a");
    for (const Json& body : {Json{{"action", "play"}}, Json{{"action", "pause"}}, Json{{"action", "volume"}, {"volume", 0.3}},
                             Json{{"action", "select"}, {"id", "a"}}, Json{{"action", "next"}}}) {
        EXPECT_EQ(error_of_action(app, body), "Bộ phát chưa sẵn sàng. Mở VELDRA.exe.") << canonical_json(body);
    }
    EXPECT_EQ(playback(app)["volume"], 0.8);

    // A closed channel is a disconnected engine.
    auto engine = app.attach_engine();
    engine->close();
    EXPECT_EQ(error_of_action(app, {{"action", "play"}}), "Bộ phát đã ngắt kết nối.");
}

// Stopping a track other than the current one sends nothing. Stopping the current one sends a
// pause and clears trackId, sets paused and zeroes the duration. The lock is held to the end
// because stop_track_playback works on the store directly.
TEST(PlayerStop, ClearsOnlyTheCurrentTrack) {
    TestApp app;
    auto engine = app.attach_engine();
    app.add_playable("a");
    ASSERT_OK(run_player_command(*app.state, {{"action", "select"}, {"id", "a"}}));
    drain_commands(engine);
    std::lock_guard lock(app.state->store_mutex);
    ASSERT_OK(stop_track_playback(app.store(), "other"));
    EXPECT_TRUE(drain_commands(engine).empty());
    ASSERT_OK(stop_track_playback(app.store(), "a"));
    EXPECT_EQ(canonical_json(drain_commands(engine).at(0)), R"({"type":"pause"})");
    const auto& state = app.store().playback;
    EXPECT_EQ(state["trackId"], nullptr);
    EXPECT_EQ(state["paused"], true);
    EXPECT_EQ(state["duration"], 0);
}

// A valid feature set: six bands from 0 to 1 and 64 spectrum values of 255. `changes` are merged
// over it to build each invalid case.
Json features(Json changes = Json::object()) {
    Json f{{"power", 0.5}, {"bass", 0}, {"lowMid", 1}, {"mid", 0.2}, {"vocal", 0.3}, {"treble", 0.1},
           {"spectrum", Json(std::vector<int>(64, 255))}};
    merge_json_object(f, changes);
    return f;
}

// Every tick updates the position to 3.5, even when its features are refused. Refused features are
// stored as null. The spectrum needs exactly 64 whole numbers from 0 to 255, and every band must
// be present and no greater than 1.
TEST(PlayerEvents, TicksUpdateThePlaybackAndSendAClock) {
    TestApp app;
    auto engine = app.attach_engine(7);
    app.add_playable("a");
    ASSERT_OK(run_player_command(*app.state, {{"action", "select"}, {"id", "a"}}));
    app.sent_events();

    std::vector<int> short_spectrum(63, 1);
    std::vector<Json> with_float(64, Json(1));
    // 12.0 is a float among whole numbers, so it is refused even though its value is in range.
    with_float[5] = 12.0;
    struct Case {
        const char* name;
        Json features;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"valid", features(), true},
        {"63 values", features({{"spectrum", short_spectrum}}), false},
        {"value 256", features({{"spectrum", std::vector<int>(64, 256)}}), false},
        {"value 12.0", features({{"spectrum", with_float}}), false},
        {"band 1.5", features({{"bass", 1.5}}), false},
        {"missing band", [] { auto f = features(); f.erase("vocal"); return f; }(), false},
        {"not an object", Json("loud"), false},
    };
    for (const auto& c : cases) {
        handle_player_event(*app.state, 7,
                            {{"type", "tick"}, {"id", "a"}, {"position", 3.5}, {"duration", 200}, {"paused", false},
                             {"features", c.features}});
        auto state = playback(app);
        EXPECT_EQ(state["position"], 3.5) << c.name;
        EXPECT_EQ(json_equal(state["features"], c.valid ? c.features : Json(nullptr)), true) << c.name;
        // Each tick sends exactly one clock, and its playback equals the stored playback.
        auto sent = app.sent_events();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0]["type"], "clock");
        EXPECT_TRUE(json_equal(sent[0]["playback"], state));
    }

    // A negative position is stored as 0.0, paused is taken as given, a 500-character error is cut
    // to 300 characters, and features missing from the tick become null.
    handle_player_event(*app.state, 7,
                        {{"type", "tick"}, {"id", "a"}, {"position", -4}, {"duration", -1}, {"paused", true},
                         {"error", std::string(500, 'e')}});
    auto state = playback(app);
    EXPECT_EQ(canonical_json(state["position"]), "0.0");
    EXPECT_EQ(state["paused"], true);
    EXPECT_EQ(state["error"], std::string(300, 'e'));
    EXPECT_EQ(state["features"], nullptr);

    // Ticks without numbers still send a clock; foreign ticks change nothing.
    app.sent_events();
    // A tick with no numbers still sends one clock.
    handle_player_event(*app.state, 7, {{"type", "tick"}, {"id", "a"}});
    EXPECT_EQ(app.sent_events().size(), 1u);
    // A tick for another track, one from engine 8 instead of 7, and an event of another type send
    // nothing and leave the position at 0.0.
    handle_player_event(*app.state, 7, {{"type", "tick"}, {"id", "b"}, {"position", 9}, {"duration", 9}});
    handle_player_event(*app.state, 8, {{"type", "tick"}, {"id", "a"}, {"position", 9}, {"duration", 9}});
    handle_player_event(*app.state, 7, {{"type", "other"}, {"id", "a"}});
    EXPECT_TRUE(app.sent_events().empty());
    EXPECT_EQ(canonical_json(playback(app)["position"]), "0.0");
}

// "ended" for "a" plays "b". Once "c.mp3" is deleted, "ended" for "b" finds nothing to load, so
// "b" stays the current track.
TEST(PlayerEvents, EndedPlaysTheNextTrackUnlessItsFileIsGone) {
    TestApp app;
    auto engine = app.attach_engine(7);
    app.add_playable("a");
    app.add_playable("b");
    app.add_playable("c");
    ASSERT_OK(run_player_command(*app.state, {{"action", "select"}, {"id", "a"}}));
    handle_player_event(*app.state, 7, {{"type", "ended"}, {"id", "a"}});
    EXPECT_EQ(playback(app)["trackId"], "b");

    std::filesystem::remove(app.dir / "media" / "c.mp3");
    handle_player_event(*app.state, 7, {{"type", "ended"}, {"id", "b"}});
    EXPECT_EQ(playback(app)["trackId"], "b");
}

}  // namespace
}  // namespace veldra::test
