// States and clocks share the event channel, and each is read under the
// store lock before it is sent: a state read before a clock can reach the
// channel after it. Viewers must still never be shown an older playback,
// and the state's other changes must still reach them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "backend/core/app_fixture.hpp"
#include "backend/core/player.hpp"
#include "backend/core/snapshot.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

using namespace std::chrono_literals;

TEST(EventOrder, AStateReadBeforeASentClockNeverShowsAnOlderPlayback) {
    struct Case {
        const char* name;
        // Made before the state is read: what it must still carry.
        std::function<void(LibraryStore&)> change;
        // Made after the state is read, before the engine's tick.
        std::function<void(LibraryStore&)> meanwhile;
        const char* ticking;
    };
    const auto no_change = [](LibraryStore&) {};
    const Case cases[] = {
        {"settings", [](LibraryStore& s) { s.settings["motion"] = "calm"; }, no_change, "a"},
        {"volume", [](LibraryStore& s) { s.playback["volume"] = 0.3; }, no_change, "a"},
        // The stale state names another track than the clock: its playback
        // and current track cannot be mended, so a fresh state follows.
        {"track change", [](LibraryStore& s) { s.settings["motion"] = "calm"; },
         [](LibraryStore& s) { ASSERT_OK(load_track(s, "b")); }, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        app.attach_engine(7);
        app.add_playable("a");
        app.add_playable("b");
        ASSERT_OK(run_player_command(*app.state, {{"action", "select"}, {"id", "a"}}));
        {
            std::lock_guard lock(app.state->store_mutex);
            c.change(app.store());
        }
        auto stale = read_state_message(*app.state);
        ASSERT_OK(stale);
        {
            std::lock_guard lock(app.state->store_mutex);
            c.meanwhile(app.store());
        }
        app.sent_texts();
        handle_player_event(*app.state, 7,
                            {{"type", "tick"}, {"id", c.ticking}, {"position", 12.5}, {"duration", 200}});
        send_state_message(*app.state, std::move(*stale));

        std::vector<std::string> sent;
        const auto a_state_came = [&] {
            for (auto& text : app.sent_texts()) sent.push_back(std::move(text));
            return sent.size() > 1;
        };
        ASSERT_TRUE(eventually(a_state_came, 60s));
        auto clock = parse_json(sent[0]);
        ASSERT_TRUE(clock);
        ASSERT_EQ((*clock)["type"], "clock");
        EXPECT_EQ((*clock)["playback"]["position"], 12.5);
        for (std::size_t i = 1; i < sent.size(); ++i) {
            auto state = parse_json(sent[i]);
            ASSERT_TRUE(state);
            EXPECT_EQ((*state)["type"], "state");
            EXPECT_TRUE(json_equal((*state)["playback"], (*clock)["playback"])) << sent[i].substr(0, 2000);
            EXPECT_EQ(canonical_json(*state), sent[i]);
        }
        // Everything shown is what a fresh read shows.
        auto last = *parse_json(sent.back());
        last.erase("type");
        auto fresh = build_state_snapshot(*app.state);
        ASSERT_OK(fresh);
        EXPECT_TRUE(json_equal(last, *fresh));
        EXPECT_EQ(last["track"]["id"], c.ticking);
    }
}

}  // namespace
}  // namespace veldra::test
