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
    std::lock_guard lock(app.state->store_mutex);
    auto& db = app.store().connection;
    ASSERT_OK(with_immediate_transaction(db, [&]() -> Status {
        for (int i = 0; i < 40; ++i) {
            VD_TRY(save_track(
                db, Json{{"id", "t" + std::to_string(i)}, {"title", "song"}, {"cues", cues}, {"media", "/m/a.mp4"}}));
        }
        return {};
    }));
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

// A writer shows clients a state inside its transaction, and a state may be
// read while a transaction is left open on the store's connection with the
// store lock let go: undone, that state is never taken for the library's,
// nor does it replace the part kept before, which is still the library's
// when the transaction wrote nothing.
TEST(SharedSnapshot, AStateReadInsideAnUndoneTransactionIsNotKept) {
    struct Case {
        const char* name;
        bool by_writer;  // under the store lock
        std::function<std::string(TestApp&)> read;
    };
    const Case reads[] = {
        {"the writer's message", true,
         [](TestApp& app) {
             auto message = read_state_message_locked(*app.state);
             EXPECT_OK(message);
             return message ? message->text->str() : "";
         }},
        {"a GET", false, [](TestApp& app) { return current(app, false)->str(); }},
        {"a broadcast", false,
         [](TestApp& app) {
             auto message = read_state_message(*app.state);
             EXPECT_OK(message);
             return message ? message->text->str() : "";
         }},
    };
    for (const auto& c : reads) {
        for (const bool writes : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (writes ? " after a write" : " with nothing written"));
            TestApp app;
            with_library(app);
            const auto before = current(app);
            std::unique_lock lock(app.state->store_mutex);
            auto& db = app.store().connection;
            ASSERT_OK(db.exec_batch("BEGIN IMMEDIATE"));
            if (writes) ASSERT_OK(save_track(db, Json{{"id", "new"}}));
            if (!c.by_writer) lock.unlock();
            const auto inside = c.read(app);
            EXPECT_EQ(inside.find(R"("id":"new")") != std::string::npos, writes);
            if (!lock.owns_lock()) lock.lock();
            ASSERT_OK(db.exec_batch("ROLLBACK"));
            lock.unlock();
            const auto after = current(app);
            EXPECT_EQ(after->str(), fresh(app));
            EXPECT_EQ(after->str().find(R"("id":"new")"), std::string::npos);
            if (!writes) EXPECT_TRUE(after->shares_middle_with(*before));
        }
    }
}

void every_reader_sees_one_commit(bool on_readers) {
    constexpr int kTracks = 300;
    const std::string first = "t0";
    const std::string last = "t" + std::to_string(kTracks - 1);
    TestApp app;
    read_on_readers(app);
    // With every reader it may open out, a state is read on the store's
    // connection alone.
    std::vector<LibraryReader> out;
    while (!on_readers) {
        auto reader = app.state->library_readers.take();
        if (!reader) break;
        out.push_back(std::move(*reader));
    }
    {
        std::lock_guard lock(app.state->store_mutex);
        auto& db = app.store().connection;
        ASSERT_OK(with_immediate_transaction(db, [&]() -> Status {
            for (int i = 0; i < kTracks; ++i) {
                VD_TRY(save_track(db, Json{{"id", "t" + std::to_string(i)}, {"title", "0"}}));
            }
            return {};
        }));
        app.store().playback["trackId"] = last;
    }
    std::atomic<bool> done = false;
    std::atomic<int> commits = 0;
    std::thread other([&] {
        auto db = Database::open(app.state->library / kLibraryDatabaseName, 5000);
        ASSERT_OK(db);
        // Commits as fast as it can: the closer together, the likelier one
        // falls between two readers' begins.
        ASSERT_OK(db->exec_batch("PRAGMA synchronous=OFF"));
        for (int n = 1; !done; ++n) {
            ASSERT_OK(with_immediate_transaction(*db, [&]() -> Status {
                for (const auto& id : {first, last}) {
                    VD_TRY(db->execute("UPDATE tracks SET payload=?1 WHERE id=?2",
                                       {canonical_json(Json{{"id", id}, {"title", std::to_string(n)}}), id}));
                }
                return {};
            }));
            commits = n;
        }
    });
    int mixed = 0;
    std::string example;
    for (int i = 0; i < 150; ++i) {
        std::shared_ptr<const SharedText> text;
        if (i % 3 == 0) {
            auto message = read_state_message(*app.state);
            ASSERT_OK(message);
            text = message->text;
        } else {
            text = current(app, i % 3 == 1);
            ASSERT_TRUE(text);
        }
        const auto state = parse_json(text->str());
        ASSERT_OK(state);
        const auto& tracks = (*state)["tracks"];
        ASSERT_EQ(tracks.size(), static_cast<std::size_t>(kTracks));
        const Json titles = {tracks.front()["title"], tracks.back()["title"], (*state)["track"]["title"]};
        if (titles[0] != titles[1] || titles[1] != titles[2]) {
            ++mixed;
            example = titles.dump();
        }
    }
    done = true;
    other.join();
    EXPECT_EQ(mixed, 0) << "first, last and current track titles, e.g. " << example;
    EXPECT_GT(commits.load(), 0);
    EXPECT_EQ(out.size(), on_readers ? 0 : ReaderPool::kMostReaders);
    if (on_readers) EXPECT_GT(app.state->library_readers.open_count(), 1u);
    // The part kept last is kept under the commit it shows.
    EXPECT_EQ(current(app)->str(), fresh(app));
}

// Another program changes the first and the last track in one transaction,
// again and again, while states are read on several readers, or on the
// store's connection alone: every state shows both, and the current track,
// as one commit left them.
TEST(SharedSnapshot, EveryReaderOfAStateSeesOneCommit) {
    for (const bool on_readers : {true, false}) {
        SCOPED_TRACE(on_readers ? "on readers" : "on the store's connection");
        every_reader_sees_one_commit(on_readers);
    }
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

// Many snapshots and broadcasts at once, with changes between them, while
// one snapshot's readers stay out all along: every other snapshot asks for
// more readers than the bound leaves, yet the readers open never pass it,
// and none is out once all ends.
TEST(SharedSnapshot, ReadersNeverPassTheirBound) {
    TestApp app;
    read_on_readers(app);
    with_library(app);
    auto& pool = app.state->library_readers;
    // As many as a snapshot takes.
    constexpr std::size_t kHeld = 8;
    BegunReaders held;
    {
        std::lock_guard lock(app.state->store_mutex);
        held = pool.begin_locked(app.store().connection, kHeld);
    }
    ASSERT_EQ(held.list.size(), kHeld);
    std::atomic<bool> done = false;
    std::atomic<std::size_t> most = 0;
    std::thread watcher([&] {
        while (!done) {
            const auto open = pool.open_count();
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
                } else if (t % 4 == 2) {
                    // Read afresh without waiting for another's reading, so
                    // that these overlap.
                    EXPECT_OK(state_snapshot_text(*app.state, false));
                } else {
                    EXPECT_TRUE(current(app));
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    done = true;
    watcher.join();
    for (auto& reader : held.list) pool.give_back(std::move(reader));
    EXPECT_GT(most.load(), kHeld);
    EXPECT_LE(most.load(), ReaderPool::kMostReaders);
    // Readers given back stay open for the snapshots after them, so this
    // counts every reader the load opened, whenever the watcher looked.
    EXPECT_LE(pool.open_count(), ReaderPool::kMostReaders);
    EXPECT_EQ(current(app)->str(), fresh(app));
}

}  // namespace
}  // namespace veldra::test
