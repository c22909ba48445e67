#pragma once
// The backend's one shared state, handed to every request handler and task.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backend/ai/ai_manager.hpp"
#include "backend/core/cancel.hpp"
#include "backend/core/channels.hpp"
#include "backend/store/database.hpp"
#include "backend/store/library.hpp"
#include "backend/updates/update_controller.hpp"
#include "backend/util/json.hpp"
#include "backend/util/text_pieces.hpp"
#include "backend/util/work_team.hpp"

namespace veldra {

// One message on the job queue.
struct QueuedJob {
    std::string track_id;
    std::string kind;
    std::string job_id;
    CancellationToken token;
};

// The queued or running job of a track.
struct RunningJob {
    std::string job_id;
    CancellationToken token;
};
using RunningJobs = std::map<std::string, RunningJob>;

// The command channel of the attached audio-engine connection.
using EngineSender = std::shared_ptr<UnboundedQueue<std::string>>;

// Everything behind the store lock.
struct LibraryStore {
    Json settings;
    Json playback;
    std::uint64_t engine_connection = 0;
    std::optional<EngineSender> engine_sender;
    std::uint64_t job_order_counter = 0;
    // Counts the reads of what event texts show (states and clocks), so
    // texts can be told apart by age.
    std::uint64_t snapshot_reads = 0;
    Database connection;
};

enum class EventKind { State, Clock };

// What the event channel carries: a "state" or "clock" text, the same one
// for every client, and the count of the read it shows. A client is sent no
// text read before the state it was last sent: that would take it back. The
// count has no default: a text without it would count as older than all.
struct EventText {
    EventText(std::shared_ptr<const SharedText> text, std::uint64_t read_order, EventKind kind)
        : text(std::move(text)), read_order(read_order), kind(kind) {}

    std::shared_ptr<const SharedText> text;
    std::uint64_t read_order;
    EventKind kind;

    std::size_t size() const { return text->size(); }
};
using EventChannel = Broadcast<EventText>;

// What the event channel was last sent (see send_state_message).
struct SentEvents {
    // The newest read sent, of a state or a clock.
    std::uint64_t newest_read = 0;
    std::uint64_t state_read = 0;
    // The last clock, while it is newer than the last state: its text and
    // the "trackId" of its playback.
    std::shared_ptr<const SharedText> clock;
    Json clock_track;
};

// Always made with std::make_shared: tasks keep it alive through shared_from_this.
struct AppState : std::enable_shared_from_this<AppState> {
    std::filesystem::path home;
    std::filesystem::path library;
    std::filesystem::path runtime_dir;
    std::filesystem::path static_dir;
    std::string engine_key;
    std::shared_ptr<AiManager> ai;
    std::shared_ptr<EventChannel> events;
    std::shared_ptr<UnboundedQueue<QueuedJob>> job_queue;
    CancellationToken shutdown;
    std::shared_ptr<UpdateController> updates;
    std::uint16_t port = 0;
    // Blocking work (hashing, folder sizes, extraction) runs here.
    std::shared_ptr<asio::thread_pool> blocking;
    // Threads that help build snapshots, apart from `blocking` so that no
    // request's blocking work waits behind a snapshot; without them a
    // snapshot is built on its caller alone.
    std::shared_ptr<WorkTeam> snapshot_helpers;

    // Lock order: store first, then running jobs; neither across a wait.
    std::mutex store_mutex;
    LibraryStore store;
    // Snapshots read the tracks on these, outside the store lock.
    ReaderPool library_readers;
    std::mutex running_jobs_mutex;
    RunningJobs running_jobs;
    // One library read for snapshots at a time; taken before the store lock.
    std::mutex snapshot_build_mutex;
    // What the newest snapshot read from the library, shared by the
    // snapshots read while the library stays as it was. Under the store lock.
    std::shared_ptr<const void> snapshot_library;
    // Every state and clock is put on the event channel under this lock, in
    // the order of what they show.
    std::mutex broadcast_mutex;
    SentEvents sent_events;
    // Coalesced broadcasts: one is being built, and another was asked for meanwhile.
    bool coalesced_running = false;
    bool coalesced_again = false;
};

inline constexpr std::size_t kEventCapacity = 256;
// A viewer further behind than this many bytes of texts gets a fresh state
// instead; a large library's snapshot is tens of MB.
inline constexpr std::size_t kEventBacklogBytes = 64u << 20;

// {"at": now, "duration": 0, "error": null, "paused": true, "position": 0,
//  "trackId": null, "volume": 0.8}
Json initial_playback_state();

// Runs `work` on the blocking pool and resumes the caller with its result.
template <class F>
auto run_blocking(AppState& state, F work) -> asio::awaitable<decltype(work())> {
    co_return co_await asio::co_spawn(
        *state.blocking, [work = std::move(work)]() -> asio::awaitable<decltype(work())> { co_return work(); },
        asio::use_awaitable);
}

// Two fresh v4 UUIDs in simple form: 64 lower-case hexadecimal characters.
std::string new_engine_key();

}  // namespace veldra
