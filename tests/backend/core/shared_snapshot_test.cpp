// Snapshots read while the library stays as it was share its summaries;
// any change to it, by whatever writer, is read afresh.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "backend/core/app_fixture.hpp"
#include "backend/core/snapshot.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

void save(TestApp& app, const Json& track) {
    std::lock_guard lock(app.state->store_mutex);
    ASSERT_OK(save_track(app.store().connection, track));
}

// Snapshots read the library on readers, with helpers, as the backend does.
void read_on_readers(TestApp& app) {
    app.state->snapshot_helpers = std::make_shared<WorkTeam>(3, std::chrono::milliseconds(1));
    std::lock_guard lock(app.state->store_mutex);
    app.state->library_readers.attach(app.store().connection);
}

std::shared_ptr<const SharedText> current(TestApp& app, bool as_message = true) {
    auto text = current_state(*app.state, as_message);
    EXPECT_TRUE(text) << error_of(text);
    return text ? text->text : nullptr;
}

std::string fresh(TestApp& app, bool as_message = true) {
    auto text = state_snapshot_text_full(*app.state, as_message);
    EXPECT_TRUE(text) << error_of(text);
    return text ? *text : "";
}

void with_library(TestApp& app) {
    JsonList cues(30, Json{{"id", "1"}, {"text", std::string(200, 'x')}, {"time", 1.5}});
    for (int i = 0; i < 40; ++i) {
        save(app, Json{{"id", "t" + std::to_string(i)}, {"title", "song"}, {"cues", cues}, {"media", "/m/a.mp4"}});
    }
    std::lock_guard lock(app.state->store_mutex);
    app.store().playback["trackId"] = "t1";
}

TEST(SharedSnapshot, ReadAgainOnlyWhenTheLibraryChanged) {
    struct Case {
        const char* name;
        std::function<void(TestApp&)> change;
        bool library_changed;
    };
    const Case cases[] = {
        {"nothing", [](TestApp&) {}, false},
        {"the playback position",
         [](TestApp& app) {
             std::lock_guard lock(app.state->store_mutex);
             app.store().playback["position"] = 12.5;
         },
         false},
        {"the current track",
         [](TestApp& app) {
             std::lock_guard lock(app.state->store_mutex);
             app.store().playback["trackId"] = "t7";
         },
         false},
        {"the settings",
         [](TestApp& app) {
             std::lock_guard lock(app.state->store_mutex);
             app.store().settings["uiLanguage"] = "en";
         },
         false},
        {"a track saved", [](TestApp& app) { save(app, Json{{"id", "t3"}, {"title", "renamed"}}); }, true},
        {"the queue",
         [](TestApp& app) {
             std::lock_guard lock(app.state->store_mutex);
             ASSERT_OK(remove_from_queue(app.store().connection, "t2"));
         },
         true},
        {"a track changed by another program",
         [](TestApp& app) {
             auto other = Database::open(app.state->library / kLibraryDatabaseName, 5000);
             ASSERT_OK(other);
             ASSERT_OK(other->execute("UPDATE tracks SET payload=?1 WHERE id='t1'",
                                      {R"({"id":"t1","title":"outside"})"}));
         },
         true},
    };
    for (const bool readers : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (readers ? " on readers" : ""));
            TestApp app;
            if (readers) read_on_readers(app);
            with_library(app);
            const auto before = current(app);
            ASSERT_TRUE(before);
            c.change(app);
            for (const bool as_message : {true, false}) {
                const auto after = current(app, as_message);
                ASSERT_TRUE(after);
                EXPECT_EQ(after->str(), fresh(app, as_message));
                EXPECT_EQ(after->shares_middle_with(*before), !c.library_changed);
            }
        }
    }
}

// A writer shows clients a state inside its transaction; undone, that state
// is never taken for the library's.
TEST(SharedSnapshot, AStateReadInsideAnUndoneTransactionIsNotKept) {
    TestApp app;
    with_library(app);
    const auto before = current(app);
    {
        std::lock_guard lock(app.state->store_mutex);
        auto& db = app.store().connection;
        ASSERT_OK(db.exec_batch("BEGIN IMMEDIATE"));
        ASSERT_OK(save_track(db, Json{{"id", "new"}}));
        auto inside = read_state_message_locked(*app.state);
        ASSERT_OK(inside);
        EXPECT_NE(inside->text->str().find(R"("id":"new")"), std::string::npos);
        ASSERT_OK(db.exec_batch("ROLLBACK"));
    }
    const auto after = current(app);
    EXPECT_EQ(after->str(), fresh(app));
    EXPECT_EQ(after->str().find(R"("id":"new")"), std::string::npos);
}

// Every broadcast reads the library again, and what it read is what the
// snapshots after it share; read from an unchanged library it shares the
// bytes already out.
TEST(SharedSnapshot, BroadcastsAndLaterSnapshotsShareOneReading) {
    TestApp app;
    with_library(app);
    auto first = read_state_message(*app.state);
    ASSERT_OK(first);
    auto again = read_state_message(*app.state);
    ASSERT_OK(again);
    EXPECT_TRUE(again->text->shares_middle_with(*first->text));
    const auto later = current(app);
    EXPECT_TRUE(later->shares_middle_with(*first->text));
    EXPECT_EQ(later->str(), first->text->str());

    save(app, Json{{"id", "t0"}, {"title", "changed"}});
    auto changed = read_state_message(*app.state);
    ASSERT_OK(changed);
    EXPECT_FALSE(changed->text->shares_middle_with(*first->text));
    EXPECT_TRUE(current(app)->shares_middle_with(*changed->text));
}

// Many snapshots and broadcasts at once, with changes between them: the
// readers open never pass the pool's bound, and none is out once all ends.
TEST(SharedSnapshot, ReadersNeverPassTheirBound) {
    TestApp app;
    read_on_readers(app);
    with_library(app);
    std::atomic<bool> done = false;
    std::atomic<std::size_t> most = 0;
    std::thread watcher([&] {
        while (!done) {
            const auto open = app.state->library_readers.open_count();
            if (open > most) most = open;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 12; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                if (t == 0) save(app, Json{{"id", "t0"}, {"title", std::to_string(i)}});
                if (t % 4 == 1) {
                    broadcast_state(*app.state);
                } else {
                    EXPECT_TRUE(current(app));
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    done = true;
    watcher.join();
    EXPECT_GT(most.load(), 0u);
    EXPECT_LE(most.load(), ReaderPool::kMostReaders);
    EXPECT_EQ(current(app)->str(), fresh(app));
}

}  // namespace
}  // namespace veldra::test
