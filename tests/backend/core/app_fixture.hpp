#pragma once
// A backend's shared state over a library in a temporary folder, without a
// server: for the operations that take AppState.
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/app_state.hpp"
#include "backend/store/library.hpp"
#include "backend/store/settings.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {

// open_library_store over a new library folder. The first in a program
// makes the library, which waits on the disk six times; later ones get a
// copy of the database and its log as that open left them, and their open
// only appends to a log it need not start, waiting on nothing.
inline Result<Database> open_new_library(const std::filesystem::path& library) {
    static std::mutex mutex;
    static std::optional<TempDir> made;
    const std::string files[] = {kLibraryDatabaseName, std::string(kLibraryDatabaseName) + "-wal"};
    std::lock_guard lock(mutex);
    if (made) {
        for (const auto& name : files) std::filesystem::copy_file(*made / name, library / name);
        return open_library_store(library);
    }
    auto db = open_library_store(library);
    if (db) {
        made.emplace();
        for (const auto& name : files) std::filesystem::copy_file(library / name, *made / name);
    }
    return db;
}

struct TestApp {
    TempDir dir;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    EventChannel::Receiver events;

    TestApp() : events(make_state()) {
        // No test over this fixture is about what a power cut leaves, and a
        // busy disk makes each commit that waits for it take seconds.
        relaxed.emplace(*RelaxedCommits::begin(state->store.connection));
    }
    // Work still on the pool (a coalesced broadcast) ends while this fixture
    // still holds the state, so no pool thread lets go of it last.
    ~TestApp() {
        state->blocking->join();
        std::lock_guard lock(state->store_mutex);
        relaxed.reset();
    }

    LibraryStore& store() { return state->store; }

    // Attaches a stand-in engine whose commands the test reads.
    EngineSender attach_engine(std::uint64_t id = 7) {
        auto sender = std::make_shared<UnboundedQueue<std::string>>();
        std::lock_guard lock(state->store_mutex);
        state->store.engine_connection = id;
        state->store.engine_sender = sender;
        return sender;
    }

    // An approved track with a real media file, so it can be played.
    Json add_playable(const std::string& id, Json extra = Json::object()) {
        const auto media = dir / "media" / (id + ".mp3");
        write_file(media, "ID3");
        Json track{{"id", id}, {"media", media.string()}, {"approved", true}, {"duration", 200.5}, {"title", id}};
        merge_json_object(track, extra);
        std::lock_guard lock(state->store_mutex);
        EXPECT_OK(save_track(state->store.connection, track));
        return track;
    }

    // Sends `text` on the event channel as a clock text read now is sent.
    void send_event(std::string text) {
        std::uint64_t order = 0;
        {
            std::lock_guard lock(state->store_mutex);
            order = ++state->store.snapshot_reads;
        }
        state->events->send(EventText{std::make_shared<const SharedText>(std::move(text)), order, EventKind::Clock});
    }

    // Texts sent on the event channel since the last call.
    std::vector<std::string> sent_texts() {
        std::vector<std::string> out;
        while (auto got = events.try_recv()) {
            if (auto* event = std::get_if<EventChannel::Value>(&*got)) out.push_back((*event)->text->str());
        }
        return out;
    }

    // The same, parsed.
    std::vector<Json> sent_events() {
        std::vector<Json> out;
        for (const auto& text : sent_texts()) out.push_back(*parse_json(text));
        return out;
    }

private:
    std::optional<RelaxedCommits> relaxed;

    EventChannel::Receiver make_state() {
        auto& s = *state;
        s.home = dir.path();
        s.library = dir / "library";
        std::filesystem::create_directories(s.library);
        s.static_dir = dir / "dist";
        s.engine_key = new_engine_key();
        s.ai = std::make_shared<AiManager>(dir / "runtime", s.library / "ai", s.library / "worker");
        s.updates = new_update_controller(dir / "app", s.home);
        s.events = EventChannel::create(kEventCapacity);
        s.job_queue = std::make_shared<UnboundedQueue<QueuedJob>>();
        s.blocking = std::make_shared<asio::thread_pool>(1);
        s.port = 18767;
        auto db = open_new_library(s.library);
        EXPECT_TRUE(db);
        s.store.connection = std::move(*db);
        // The library goes with the folder: copying it into the database
        // file at close would only wait on the disk.
        EXPECT_EQ(sqlite3_db_config(s.store.connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        s.store.settings = default_settings();
        s.store.playback = initial_playback_state();
        s.ai->link(state);
        s.updates->link(state);
        return s.events->subscribe();
    }
};

// Every command the engine received, parsed.
inline std::vector<Json> drain_commands(const EngineSender& sender) {
    std::vector<Json> out;
    while (auto text = sender->try_pop()) out.push_back(*parse_json(*text));
    return out;
}

}  // namespace veldra::test
