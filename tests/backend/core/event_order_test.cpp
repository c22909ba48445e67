// States and clocks share the event channel, and each is read under the
// store lock before it is sent: a state read before a clock can reach the
// channel after it. Viewers must still never be shown an older playback,
// and the state's other changes must still reach them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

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

ClockMessage read_clock(TestApp& app) {
    std::lock_guard lock(app.state->store_mutex);
    return read_clock_message_locked(*app.state);
}

// A text read before one already sent reaches no client: it would show a
// setting or a position the client has seen replaced.
TEST(EventOrder, ATextReadBeforeANewerSentOneIsDropped) {
    struct Case {
        const char* name;
        bool older_is_clock;
        // What goes out between the older text's read and its send.
        bool newer_state;
        bool newer_clock;
    };
    const Case cases[] = {
        // Sent anyway, the clock would mend its playback but not its settings.
        {"state after a state and a clock", false, true, true},
        {"clock after a state", true, true, false},
        {"clock after a clock", true, false, true},
    };
    const auto set = [](TestApp& app, const char* motion, double position) {
        std::lock_guard lock(app.state->store_mutex);
        app.store().settings["motion"] = motion;
        app.store().playback["position"] = position;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        set(app, "calm", 1);
        std::optional<StateMessage> older_state;
        std::optional<ClockMessage> older_clock;
        if (c.older_is_clock) {
            older_clock = read_clock(app);
        } else {
            auto read = read_state_message(*app.state);
            ASSERT_OK(read);
            older_state = std::move(*read);
        }
        set(app, "lively", 2);
        app.sent_texts();
        std::size_t newer = 0;
        if (c.newer_state) {
            broadcast_state(*app.state);
            ++newer;
        }
        if (c.newer_clock) {
            send_clock_message(*app.state, read_clock(app));
            ++newer;
        }
        if (older_clock) send_clock_message(*app.state, std::move(*older_clock));
        if (older_state) send_state_message(*app.state, std::move(*older_state));

        const auto sent = app.sent_events();
        EXPECT_EQ(sent.size(), newer);
        for (const auto& text : sent) {
            EXPECT_EQ(text["playback"]["position"], 2) << text["type"];
            if (text["type"] == "state") EXPECT_EQ(text["settings"]["motion"], "lively");
        }
    }
}

}  // namespace
}  // namespace veldra::test
