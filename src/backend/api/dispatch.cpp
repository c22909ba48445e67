#include "backend/api/dispatch.hpp"

#include "backend/ai/install_job.hpp"
#include "backend/contracts/cues.hpp"

#include "backend/api/files.hpp"
#include "backend/api/upload.hpp"
#include "backend/core/player.hpp"
#include "backend/core/snapshot.hpp"
#include "backend/jobs/job_queue.hpp"
#include "backend/store/library.hpp"
#include "backend/util/files.hpp"
#include "platform/shell_open.hpp"

namespace veldra {

namespace {

constexpr std::string_view kEntryPaths[] = {"/", "/queue", "/overlay", "/playlist", "/now-playing"};

std::vector<std::string> split_segments(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string> segments;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        segments.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// A review or import board's heartbeat: "tracks/<id>/review-session/<id>/tick"
// or "preparation-session/<id>/tick" under "api".
bool is_heartbeat(const std::vector<std::string>& segments) {
    if (segments.empty() || segments.front() != "api" || segments.back() != "tick") return false;
    return (segments.size() == 6 && segments[1] == "tracks" && segments[3] == "review-session") ||
           (segments.size() == 4 && segments[1] == "preparation-session");
}

// The media file of a track, or none when the track or its "media" text is
// missing. Of the document only its members' names and its "media" are read,
// the other values are stepped over.
Result<std::optional<std::string>> media_of(Result<std::optional<std::string>> payload) {
    if (!payload) return fail(std::move(payload.error()));
    if (!*payload) return std::optional<std::string>();
    return top_level_string(**payload, "media");
}

// Read on a reader of its own, so a range never waits for the store lock;
// none when no reader can be had.
std::optional<Result<std::optional<std::string>>> track_media_on_reader(AppState& state, std::string_view id) {
    auto reader = state.library_readers.take();
    if (!reader) return std::nullopt;
    auto payload = get_track_payload(reader->db, id);
    state.library_readers.give_back(std::move(*reader));
    return media_of(std::move(payload));
}

// The same under the store lock, which covers only the read.
Result<std::optional<std::string>> track_media_locked(AppState& state, std::string_view id) {
    std::lock_guard lock(state.store_mutex);
    return media_of(get_track_payload(state.store.connection, id));
}

}  // namespace

Result<Json> storage_usage_summary(const AppState& state) {
    auto total = folder_size(state.home);
    if (!total) return fail(std::move(total.error()));
    auto ai = folder_size(state.library / "ai");
    if (!ai) return fail(std::move(ai.error()));
    auto songs = folder_size(state.library / "songs");
    if (!songs) return fail(std::move(songs.error()));
    auto uploads = folder_size(state.library / "uploads");
    if (!uploads) return fail(std::move(uploads.error()));
    auto worker = folder_size(state.library / "worker");
    if (!worker) return fail(std::move(worker.error()));
    const std::uint64_t media = *songs + *uploads;
    const std::uint64_t counted = *ai + media + *worker;
    return Json{{"ai", *ai},
                {"media", media},
                {"other", counted > *total ? 0 : *total - counted},
                {"root", state.home.string()},
                {"total", *total},
                {"worker", *worker}};
}

asio::awaitable<Result<HttpAnswer>> dispatch_request(std::shared_ptr<AppState> state, HttpExchange& exchange) {
    const auto& header = exchange.header();
    const unsigned version = header.version();
    const auto target = split_target(header.target());
    const std::string_view path = target.path;
    const std::string query(target.query);
    const auto method = header.method();
    const bool reading = method == http::verb::get || method == http::verb::head;

    // 1. Nothing changes while an update is being applied.
    if (!reading && state->updates->update_status_snapshot().value("status", "") == "applying") {
        co_return fail("Đang cập nhật và mở lại.");
    }

    // 2. Media and interface files.
    if (reading) {
        if (path.starts_with("/media/")) {
            auto read = track_media_on_reader(*state, path.substr(7));
            if (!read) {
                // Waiting for the lock is the pool's: this thread serves others meanwhile.
                read = co_await run_blocking(*state, [state, id = std::string(path.substr(7))] {
                    return track_media_locked(*state, id);
                });
            }
            auto& media = *read;
            if (!media) co_return fail(std::move(media.error()));
            if (!*media) co_return empty_response(http::status::not_found, version, exchange.keep_alive());
            co_return co_await serve_file(exchange, **media);
        }
        if (!path.starts_with("/api/")) {
            if (std::ranges::find(kEntryPaths, path) != std::end(kEntryPaths)) {
                co_return co_await serve_file(exchange, state->static_dir / "index.html");
            }
            co_return co_await serve_static(exchange, state->static_dir, path);
        }
    }

    // 3. Uploads stream their own body.
    if (method == http::verb::post && (path == "/api/upload" || path == "/api/reference-upload")) {
        auto stored = co_await receive_upload(exchange, state->library,
                                              path == "/api/upload" ? UploadRoute::Media : UploadRoute::Reference);
        if (!stored) co_return fail(std::move(stored.error()));
        co_return json_response(http::status::ok, *stored, version, exchange.keep_alive());
    }

    // 4. Every other request carries a JSON body, possibly empty.
    auto text = co_await exchange.read_body(kJsonBodyLimit);
    if (!text) co_return fail(std::move(text.error()));
    Json body = Json::object();
    if (!text->empty()) {
        auto parsed = parse_json(*text);
        if (!parsed) co_return fail(std::move(parsed.error()));
        body = std::move(*parsed);
    }
    // Known only now that the body is read.
    const bool keep_alive = exchange.keep_alive();
    const auto reply = [&](const Json& value) -> Result<HttpAnswer> {
        return json_response(http::status::ok, value, version, keep_alive);
    };

    // 5. Status, storage and the routes answered here.
    const bool get = method == http::verb::get;
    const bool post = method == http::verb::post;
    if (get && path == "/api/state") {
        // Built on the pool: this connection's thread serves others meanwhile.
        auto snapshot = co_await run_blocking(*state, [state] {
            state->updates->refresh_last_result();
            return state_snapshot_pieces(*state);
        });
        if (!snapshot) co_return fail(std::move(snapshot.error()));
        co_return json_pieces_response(exchange, http::status::ok, std::move(*snapshot));
    }
    if (get && path == "/api/updates") {
        auto status = co_await run_blocking(*state, [state]() -> Result<Json> {
            state->updates->refresh_last_result();
            return state->updates->update_status_snapshot();
        });
        if (!status) co_return fail(std::move(status.error()));
        co_return reply(*status);
    }
    if (get && path == "/api/storage") {
        auto usage = co_await run_blocking(*state, [state] { return storage_usage_summary(*state); });
        if (!usage) co_return fail(std::move(usage.error()));
        co_return reply(*usage);
    }
    if (post && (path == "/api/updates/install" || path == "/api/updates/check" || path == "/api/updates/cancel")) {
        // Applying a staged update reads the store; that waits off the runtime.
        auto done = co_await run_blocking(*state, [state, action = std::string(path.substr(13))]() -> Status {
            auto& updates = *state->updates;
            if (action == "install") return updates.start_update_download();
            if (action == "check") return updates.start_update_check();
            updates.cancel_update_operation();
            return {};
        });
        if (!done) co_return fail(std::move(done.error()));
        co_return reply(state->updates->update_status_snapshot());
    }
    if (post && path.starts_with("/api/updates/")) co_return empty_response(http::status::not_found, version, keep_alive);
    if (get && path == "/api/ai") co_return reply(state->ai->ai_status_snapshot());
    if (post && path == "/api/ai/cancel") {
        state->ai->cancel_ai_operations();
        co_return reply(Json{{"cancelled", true}});
    }
    if (post && path == "/api/ai/install") {
        auto device = co_await run_blocking(*state, [state]() -> Result<std::optional<std::string>> {
            std::lock_guard lock(state->store_mutex);
            auto tracks = query_payloads(state->store.connection, "SELECT payload FROM tracks ORDER BY position");
            if (!tracks) return fail(std::move(tracks.error()));
            const bool busy = std::ranges::any_of(*tracks, [](const Json& t) { return track_busy(t); }) ||
                              state->ai->ai_status_snapshot().value("status", "") == "installing";
            if (busy) return std::optional<std::string>();
            return std::optional<std::string>(text_or_empty(state->store.settings, "aiDevice"));
        });
        if (!device) co_return fail(std::move(device.error()));
        if (!*device) {
            co_return json_response(http::status::conflict, Json{{"error", "AI đang bận. Chờ xử lý xong hoặc bấm dừng."}},
                                    version, keep_alive);
        }
        // On the pool: the install's steps touch files and broadcast the
        // state, which waits for the store lock.
        asio::co_spawn(asio::make_strand(*state->blocking), ai_install_task(state->ai, **device), asio::detached);
        co_return json_response(http::status::accepted, Json{{"status", "started"}}, version, keep_alive);
    }
    if (post && path == "/api/storage/open") {
        auto opened = platform::open_with_shell(state->home.string());
        if (!opened) co_return fail(std::move(opened.error()));
        co_return reply(Json{{"ok", true}});
    }

    // 6. Jobs: queue a download or an alignment, or cancel.
    if (post) {
        const auto segments = split_segments(path);
        if (segments.size() == 4 && segments[0] == "api" && segments[1] == "tracks") {
            const std::string& id = segments[2];
            const std::string& action = segments[3];
            if (action == "download" || action == "align" || action == "cancel") {
                auto done = co_await run_blocking(*state, [state, id, action] {
                    return action == "cancel" ? cancel_track_job(*state, id) : enqueue_track_job(*state, id, action);
                });
                if (!done) co_return fail(std::move(done.error()));
                co_return reply(Json{{"ok", true}});
            }
        }
    }

    // 7. Player actions.
    if (post && path == "/api/playback") {
        // The command waits for the store lock: on the pool, so this
        // connection's thread goes on serving the others meanwhile.
        auto done = co_await run_blocking(*state,
                                          [state, body = std::move(body)] { return run_player_command(*state, body); });
        if (!done) co_return fail(std::move(done.error()));
        co_return reply(Json{{"ok", true}});
    }

    // 8. The remaining routes; a change is shown to every client.
    ApiRequest request{std::string(header.method_string()), split_segments(path), query, std::move(body), version,
                       keep_alive};
    const bool heartbeat = is_heartbeat(request.segments);
    // On the pool: these routes wait for the store lock, and a run of
    // heartbeats queued on it would otherwise hold up every connection that
    // shares this thread, media ranges among them.
    auto answer = co_await asio::co_spawn(*state->blocking, handle_api_routes(state, request), asio::use_awaitable);
    if (!answer) co_return fail(std::move(answer.error()));
    // Boards beat every second each and a beat changes no track: their
    // broadcasts come together, the latest state winning, and the beat is
    // answered without waiting for one.
    if (!reading && heartbeat) {
        request_broadcast(*state);
    } else if (!reading) {
        // A large library's snapshot takes a while to build: on the pool, so
        // this connection's thread goes on serving the others meanwhile.
        co_await run_blocking(*state, [state] {
            broadcast_state(*state);
            return true;
        });
    }
    co_return std::move(*answer);
}

}  // namespace veldra
