// Whatever waits for the store lock waits off the threads that serve
// connections: while another thread holds the lock, requests and WebSocket
// messages that need it stay waiting, and interface files and media ranges
// are still answered at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/api/router.hpp"
#include "backend/api/test_server.hpp"
#include "backend/core/app_fixture.hpp"
#include "support/raw_client.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// More than the server's threads, so each of them would get some.
constexpr int kPlaybackPosts = 8;

class BusyStore {
public:
    BusyStore() {
        // As the backend runs: media is looked up on readers of its own.
        app.state->library_readers.attach(app.store().connection);
        write_file(app.state->static_dir / "app.js", "console.log(1);\n");
        app.add_playable("t1");
    }

    bool engine_attached() {
        std::lock_guard lock(app.state->store_mutex);
        return app.state->store.engine_sender.has_value();
    }

    // An engine page connected before the lock is taken.
    std::unique_ptr<RawClient> attach_engine() {
        auto engine = std::make_unique<RawClient>(server.port());
        EXPECT_TRUE(engine->upgrade("key=" + app.state->engine_key));
        EXPECT_TRUE(eventually([&] { return engine_attached(); }));
        return engine;
    }

    TestApp app;
    TestServer server{build_router(app.state)};
};

// One piece of work that waits for the store lock, started while it is held;
// `started` keeps whatever must outlive the wait.
struct Case {
    const char* what;
    std::function<void(BusyStore&)> before;
    std::function<void(BusyStore&, std::vector<std::future<void>>& started)> while_held;
};

TEST(BusyStoreTest, FilesAndMediaAreServedWhileOthersWaitForTheStore) {
    const auto tick = [](RawClient& engine) {
        const std::string event = R"({"duration":2,"id":null,"paused":false,"position":1,"type":"tick"})";
        EXPECT_TRUE(engine.send(ws_frame(0x81, event)));
    };
    std::shared_ptr<RawClient> engine;
    const Case cases[] = {
        {"playback commands", nullptr,
         [](BusyStore& s, auto& started) {
             for (int i = 0; i < kPlaybackPosts; ++i) {
                 started.push_back(std::async(std::launch::async, [port = s.server.port()] {
                     fetch(port, http::verb::post, "/api/playback",
                           {{"x-ra-vo", "1"}, {http::field::content_type, "application/json"}},
                           R"({"action":"play"})");
                 }));
             }
         }},
        {"engine events", [&](BusyStore& s) { engine = s.attach_engine(); },
         [&](BusyStore&, auto&) {
             for (int i = 0; i < 3; ++i) tick(*engine);
         }},
        {"an engine that leaves", [&](BusyStore& s) { engine = s.attach_engine(); },
         [&](BusyStore&, auto&) { engine.reset(); }},
        {"an engine that connects", nullptr,
         [&](BusyStore& s, auto& started) {
             engine = std::make_shared<RawClient>(s.server.port());
             started.push_back(std::async(std::launch::async, [&s, client = engine] {
                 EXPECT_TRUE(client->upgrade("key=" + s.app.state->engine_key));
             }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BusyStore s;
        if (c.before) c.before(s);
        std::vector<std::future<void>> started;
        std::unique_lock held(s.app.state->store_mutex);
        c.while_held(s, started);
        // Time for the waiting work to reach the server before the reads come.
        std::this_thread::sleep_for(1s);

        // Fresh connections, as many of each as the server has threads, so
        // every thread is asked.
        const auto asked = std::chrono::steady_clock::now();
        std::vector<std::future<Reply>> reads;
        for (int i = 0; i < 4; ++i) {
            reads.push_back(std::async(std::launch::async, [port = s.server.port()] {
                return fetch(port, http::verb::get, "/app.js");
            }));
            reads.push_back(std::async(std::launch::async, [port = s.server.port()] {
                return fetch(port, http::verb::get, "/media/t1", {{http::field::range, "bytes=0-1"}});
            }));
        }
        bool answered = true;
        for (auto& read : reads) answered = answered && read.wait_until(asked + 5s) == std::future_status::ready;
        EXPECT_TRUE(answered);
        held.unlock();

        for (std::size_t i = 0; i < reads.size(); ++i) {
            const Reply reply = reads[i].get();
            EXPECT_EQ(reply.status, i % 2 ? 206u : 200u);
            EXPECT_EQ(reply.body, i % 2 ? "ID" : "console.log(1);\n");
        }
        for (auto& work : started) work.get();
        engine.reset();
    }
}

}  // namespace
}  // namespace veldra::test
