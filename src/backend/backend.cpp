#include "backend/backend.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/api/router.hpp"
#include "backend/api/server.hpp"
#include "backend/api/upload.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/core/app_state.hpp"
#include "backend/core/bridge.hpp"
#include "backend/core/snapshot.hpp"
#include "backend/core/job_order.hpp"
#include "backend/jobs/job_queue.hpp"
#include "backend/migration/migration.hpp"
#include "backend/process/worker.hpp"
#include "backend/store/library.hpp"
#include "backend/store/settings.hpp"
#include "backend/store/track_check.hpp"
#include "backend/util/files.hpp"
#include "backend/util/text.hpp"
#include "backend/install/app_manifest.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kDefaultPort = 18767;
constexpr std::size_t kBlockingThreads = 4;
// With the thread that builds it, a snapshot has a thread a core.
// Long enough to span the gap between the snapshots of a run of requests or
// broadcasts; the helpers spin that long at their lowered priority.
constexpr auto kSnapshotLinger = std::chrono::milliseconds(2);

std::size_t snapshot_helper_threads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16) - 1;
}

// Snapshot helpers that give way to the threads answering requests: a large
// snapshot keeps every core busy for a while, and a media range or a
// heartbeat should not wait for it. They linger a little after each
// snapshot, as requests and broadcasts come in runs.
std::shared_ptr<WorkTeam> snapshot_team(std::size_t threads) {
    return std::make_shared<WorkTeam>(threads, kSnapshotLinger, platform::lower_thread_priority);
}

// Start-up reads every track text on at most this many threads, each with a
// read-only connection of its own; on fewer where the machine has fewer.
constexpr unsigned kMostCheckThreads = 16;

// A variable needed as text: unset and non-UTF-8 values are errors.
Result<std::string> required_env_text(const char* name) {
    auto value = platform::env_raw(name);
    if (!value) return fail("environment variable not found");
    if (!is_valid_utf8(*value)) return fail("environment variable was not valid unicode: " + quoted_bytes(*value));
    return *value;
}

Result<fs::path> checked_app_root() {
    auto root_text = required_env_text("VELDRA_APP_ROOT");
    if (!root_text) return fail(std::move(root_text.error()));
    auto root = canonical_path(*root_text);
    if (!root) return root;
    std::error_code ec;
    auto exe = platform::current_executable(ec);
    if (ec) return fail(ec.message());
    auto exe_dir = canonical_path(exe.parent_path());
    if (!exe_dir) return exe_dir;
    if (*root != *exe_dir) return fail("Thư mục ứng dụng không hợp lệ.");
    return root;
}

Status check_app_hash(const fs::path& root) {
    auto hash = verify_app_manifest(root);
    if (!hash) return fail(std::move(hash.error()));
    auto expected = required_env_text("VELDRA_APP_HASH");
    if (!expected) return fail(std::move(expected.error()));
    if (*expected != *hash) return fail("Bộ cài đã thay đổi. Giải nén lại gói phát hành.");
    return {};
}

Status check_bridge() {
    auto bridge = platform::env_raw("VELDRA_NATIVE_BRIDGE");
    if (!bridge || *bridge != "stdio") return fail("Mở app bằng file EXE.");
    return {};
}

Status create_folder(const fs::path& folder) {
    // An empty path names the working folder, which exists.
    if (folder.empty()) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

Result<std::uint16_t> configured_port() {
    auto value = platform::env_raw("RAVO_PORT");
    if (!value || !is_valid_utf8(*value)) return kDefaultPort;
    return parse_unsigned<std::uint16_t>(*value);
}

Result<InterruptedTracks> collect_interrupted_tracks(Database& db, unsigned threads) {
    // Called on the check's threads at once, and again for a track read
    // again, which then counts the same.
    std::atomic<std::uint64_t> counter{0};
    const auto keep = [&](const Json& fields) {
        const std::uint64_t order = job_queued_order(fields);
        for (auto seen = counter.load(); seen < order && !counter.compare_exchange_weak(seen, order);) {
        }
        return track_busy(fields);
    };
    TrackTextCheck check(db, threads, {{"id", "jobKind", "jobQueuedOrder", "status"}, keep});
    VD_TRY(check.finish(db));
    InterruptedTracks out{std::move(check.kept()), counter.load()};
    sort_by_job_order(out.tracks);
    return out;
}

namespace {

// Start-up up to the point where the shared state exists.
struct Prepared {
    std::shared_ptr<AppState> state;
    tcp::acceptor acceptor;
    std::vector<Json> interrupted;
};

Result<Prepared> prepare_backend(asio::any_io_executor ex) {
    auto root = checked_app_root();
    if (!root) return fail(std::move(root.error()));

    const auto home_env = platform::env_raw("VELDRA_HOME");
    const fs::path home = home_env ? fs::path(*home_env) : *root / "data";
    const auto library_env = platform::env_raw("RAVO_DATA");
    const fs::path library = library_env ? fs::path(*library_env) : home / "library";
    // An older version's profile is moved in only when neither folder was
    // chosen explicitly.
    const auto legacy = platform::env_raw("VELDRA_LEGACY_PROFILE");
    const bool migrates = !home_env && !library_env && legacy;

    VD_TRY(check_app_hash(*root));
    VD_TRY(check_bridge());

    auto port = configured_port();
    if (!port) return fail(std::move(port.error()));
    auto acceptor = bind_loopback(ex, *port);
    if (!acceptor) return fail(std::move(acceptor.error()));
    boost::system::error_code ec;
    const auto bound = acceptor->local_endpoint(ec);
    if (ec) return fail(ec.message());

    if (migrates) VD_TRY(migrate_legacy_profile(*legacy, home, library));

    VD_TRY(create_folder(home));
    // What workers of a killed predecessor left running goes before any job
    // is queued again.
    begin_worker_supervision(home);
    auto ai = std::make_shared<AiManager>(*root / "resources" / "runtime", library / "ai", library / "worker");
    VD_TRY(load_ai_delivery(*ai));
    VD_TRY(create_folder(library));
    sweep_partial_uploads(library / "uploads");
    auto db = open_library_store(library);
    if (!db) return fail(std::move(db.error()));
    VD_TRY(relocate_library_paths(*db, library));
    auto settings = load_settings(*db);
    if (!settings) return fail(std::move(settings.error()));
    // Every track's text as the parser reads it, read by helper threads,
    // which take the interrupted tracks and the largest job order as they go.
    auto interrupted =
        collect_interrupted_tracks(*db, std::clamp(std::thread::hardware_concurrency(), 1u, kMostCheckThreads));
    if (!interrupted) return fail(std::move(interrupted.error()));

    auto state = std::make_shared<AppState>();
    state->home = home;
    state->library = library;
    state->runtime_dir = *root / "resources" / "runtime";
    state->static_dir = *root / "resources" / "dist";
    state->engine_key = new_engine_key();
    state->ai = std::move(ai);
    UpdateControllerOptions update_options;
    update_options.install_refusal = platform::env_raw(kUpdateRefusedVariable);
    state->updates = new_update_controller(*root, home, std::move(update_options));
    state->blocking = std::make_shared<asio::thread_pool>(kBlockingThreads);
    state->snapshot_helpers = snapshot_team(snapshot_helper_threads());
    state->events = EventChannel::create(kEventCapacity, kEventBacklogBytes);
    state->job_queue = std::make_shared<UnboundedQueue<QueuedJob>>();
    state->port = bound.port();
    state->store.settings = std::move(*settings);
    state->store.playback = initial_playback_state();
    state->store.job_order_counter = interrupted->job_order_counter;
    state->store.connection = std::move(*db);
    state->library_readers.attach(state->store.connection);
    state->ai->link(state);
    state->ai->set_blocking_pool(state->blocking);
    state->updates->link(state);
    return Prepared{std::move(state), std::move(*acceptor), std::move(interrupted->tracks)};
}

}  // namespace

asio::awaitable<Status> run_backend(asio::any_io_executor pool) {
    auto prepared = prepare_backend(pool);
    if (!prepared) co_return fail(std::move(prepared.error()));
    auto state = std::move(prepared->state);

    asio::co_spawn(asio::make_strand(pool), schedule_update_checks(state), asio::detached);
    asio::co_spawn(asio::make_strand(pool), run_job_queue(state), asio::detached);
    if (auto requeued = requeue_interrupted_tracks(*state, prepared->interrupted); !requeued) {
        state->shutdown.cancel();
        co_return fail(std::move(requeued.error()));
    }

    std::thread(listen_backend_stdin, STDIN_FILENO, state->updates, state->shutdown).detach();

    auto watcher_stop = state->shutdown.child();
    asio::co_spawn(asio::make_strand(pool), watch_ui_language(state, watcher_stop), asio::detached);

    emit_rpc(Json{{"engineKey", state->engine_key},
                  {"type", "ready"},
                  {"url", "http://127.0.0.1:" + std::to_string(state->port)}});

    Status served = co_await serve_http(std::move(prepared->acceptor), build_router(state), state->shutdown);

    state->ai->cancel_ai_operations();
    state->updates->cancel_update_operation();
    {
        std::lock_guard lock(state->running_jobs_mutex);
        for (auto& [id, job] : state->running_jobs) job.token.cancel();
    }
    watcher_stop.cancel();
    state->blocking->join();
    state->snapshot_helpers->stop();
    co_return served;
}

}  // namespace veldra
