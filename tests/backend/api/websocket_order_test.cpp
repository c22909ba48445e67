// A WebSocket client never goes back to an older state: whatever was read
// before the state it was last sent stays unsent, whether it fell behind or
// it had just connected while broadcasts were on their way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "backend/api/router.hpp"
#include "backend/api/test_server.hpp"
#include "backend/core/app_fixture.hpp"
#include "backend/core/player.hpp"
#include "backend/core/snapshot.hpp"
#include "support/raw_client.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

using namespace std::chrono_literals;

// The frames the server sends, read off a raw client: every text goes out
// as one unmasked frame.
class Frames {
public:
    explicit Frames(int fd) : fd_(fd) {}

    // The next frame's payload; none once the server ends the connection or
    // sends nothing for a long while.
    std::optional<std::string> next() {
        std::string head;
        if (!take(2, head)) return std::nullopt;
        std::uint64_t size = static_cast<unsigned char>(head[1]) & 0x7f;
        if (size >= 126) {
            std::string extended;
            if (!take(size == 126 ? 2 : 8, extended)) return std::nullopt;
            size = 0;
            for (const char c : extended) size = size << 8 | static_cast<unsigned char>(c);
        }
        std::string payload;
        if (!take(size, payload)) return std::nullopt;
        return payload;
    }

private:
    bool take(std::size_t count, std::string& out) {
        char piece[64 << 10];
        while (out.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 30'000) <= 0) return false;
            const ssize_t n = ::recv(fd_, piece, std::min(sizeof piece, count - out.size()), 0);
            if (n <= 0) return false;
            out.append(piece, static_cast<std::size_t>(n));
        }
        return true;
    }

    int fd_;
};

// The track's title is its rename count.
void rename_track(TestApp& app, Json& track, int count, bool broadcast = true) {
    track["title"] = std::to_string(count);
    {
        std::lock_guard lock(app.state->store_mutex);
        ASSERT_OK(save_track(app.store().connection, track));
    }
    if (broadcast) broadcast_state(*app.state);
}

// One client of either kind, reading the states it is sent.
struct Client {
    Client(TestApp& app, std::uint16_t port, bool engine) : raw(port), frames(raw.fd()) {
        // Little room on the client's side, so that a large text stops the
        // server's writes soon.
        const int window = 64 << 10;
        EXPECT_EQ(::setsockopt(raw.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
        EXPECT_TRUE(raw.upgrade(engine ? "key=" + app.state->engine_key : ""));
    }

    // Reads until the state of rename `count`, noting every state's count;
    // other texts are passed over.
    bool read_until(int count) {
        while (auto frame = frames.next()) {
            auto message = parse_json(*frame);
            if (!message || !message->is_object() || message->value("type", "") != "state") continue;
            seen.push_back(std::stoi((*message)["tracks"][0]["title"].get<std::string>()));
            if (seen.back() == count) return true;
        }
        return false;
    }

    RawClient raw;
    Frames frames;
    std::vector<int> seen;
};

struct Kind {
    const char* what;
    bool engine;
};
constexpr Kind kKinds[] = {{"viewer", false}, {"engine", true}};

// A client that stops reading while more renames are broadcast than the
// channel keeps for it is sent the state as it is now once it reads on, and
// none of the older ones still waiting for it.
TEST(WebSocketOrder, AClientThatFellBehindGetsNoStateOlderThanItsFreshOne) {
    constexpr int kRenames = static_cast<int>(kEventCapacity) + 44;
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        TestApp app;
        Json track = app.add_playable("t1", Json{{"title", "0"}});
        TestServer server(build_router(app.state));
        Client client(app, server.port(), kind.engine);
        ASSERT_TRUE(client.read_until(0));
        // An engine's session broadcasts the state once it is attached; that
        // one goes out before the session is held up.
        if (kind.engine) ASSERT_TRUE(client.read_until(0));

        // A text far larger than the sockets hold keeps the session writing
        // while the renames are broadcast; the channel lets go of it once
        // the session (and the fixture's receiver) took it.
        app.send_event(std::string(16 << 20, ' '));
        ASSERT_TRUE(eventually(
            [&] {
                while (app.events.try_recv()) {
                }
                return app.state->events->kept_values() == 0;
            },
            30s));
        for (int n = 1; n <= kRenames; ++n) rename_track(app, track, n);

        ASSERT_TRUE(client.read_until(kRenames));
        rename_track(app, track, kRenames + 1);
        ASSERT_TRUE(client.read_until(kRenames + 1));
        EXPECT_TRUE(std::ranges::is_sorted(client.seen)) << testing::PrintToString(client.seen);
    }
}

// A broadcast read before a client's first state but sent after it
// subscribed never follows that first state.
TEST(WebSocketOrder, AClientJustConnectedGetsNoStateOlderThanItsFirst) {
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        TestApp app;
        Json track = app.add_playable("t1", Json{{"title", "0"}});
        TestServer server(build_router(app.state));
        rename_track(app, track, 1, false);
        auto older = read_state_message(*app.state);
        ASSERT_OK(older);
        rename_track(app, track, 2, false);

        Client client(app, server.port(), kind.engine);
        ASSERT_TRUE(client.read_until(2));
        app.state->events->send(EventText{older->text, older->read_order, EventKind::State});
        rename_track(app, track, 3);
        ASSERT_TRUE(client.read_until(3));
        EXPECT_TRUE(std::ranges::is_sorted(client.seen)) << testing::PrintToString(client.seen);
    }
}

// A state read before a clock the viewer was already sent reaches it with
// that clock's playback: its session forwards it (it is newer than the last
// state), and the viewer's position does not jump back.
TEST(WebSocketOrder, AStateReadBeforeASentClockCarriesThatClocksPlayback) {
    TestApp app;
    app.attach_engine(7);
    app.add_playable("t1");
    ASSERT_OK(run_player_command(*app.state, {{"action", "select"}, {"id", "t1"}}));
    TestServer server(build_router(app.state));
    Client viewer(app, server.port(), false);
    ASSERT_TRUE(viewer.frames.next());

    {
        std::lock_guard lock(app.state->store_mutex);
        app.store().settings["motion"] = "calm";
    }
    auto older = read_state_message(*app.state);
    ASSERT_OK(older);
    handle_player_event(*app.state, 7, {{"type", "tick"}, {"id", "t1"}, {"position", 42}, {"duration", 200}});
    send_state_message(*app.state, std::move(*older));

    std::vector<std::string> types;
    for (;;) {
        auto frame = viewer.frames.next();
        ASSERT_TRUE(frame);
        auto message = parse_json(*frame);
        ASSERT_TRUE(message);
        types.push_back((*message)["type"]);
        EXPECT_EQ((*message)["playback"]["position"], 42) << types.back();
        if (types.back() != "state") continue;
        EXPECT_EQ((*message)["settings"]["motion"], "calm");
        break;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"clock", "state"}));
}

}  // namespace
}  // namespace veldra::test
