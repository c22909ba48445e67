/*
 * Implements the track, play queue, settings, health and preparation-session API handlers, plus
 * the router that sends each request to one of them. handle_api_routes matches the method and the
 * path segments against fixed patterns, where an empty pattern segment matches any id. Except for
 * the workflow audit, every route runs with app.store_mutex held until the coroutine returns.
 * Paths under /api/tracks/{id}/... first load the stored track and answer 404 if it is missing.
 * Each handler validates its input, edits a JSON copy of the stored record, saves it, and returns
 * either a small JSON reply or a failure.
 */
#include <cmath>
#include <limits>
#include <mutex>

#include "backend/api/routes.hpp"
#include "backend/contracts/alignment.hpp"
#include "backend/contracts/cue_json.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/contracts/lyrics.hpp"
#include "backend/contracts/settings_validation.hpp"
#include "backend/core/player.hpp"
#include "backend/jobs/reference_engine.hpp"
#include "backend/sessions/preparation_sessions.hpp"
#include "backend/store/library.hpp"
#include "backend/util/files.hpp"
#include "backend/util/text.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace {

using cue_json::field;

// On creation, title and artist are cut to 160 characters by first_chars. Later metadata edits
// reject titles over 300 characters and cut the artist at 300.
constexpr std::size_t kCreatedTitleChars = 160;
constexpr std::size_t kCreatedArtistChars = 160;
constexpr std::size_t kTitleChars = 300;
constexpr std::size_t kArtistChars = 300;

// The success body returned by every mutating route that has nothing else to report.
Json ok_reply() { return Json{{"ok", true}}; }

// Counts UTF-8 code points by skipping continuation bytes of the form 10xxxxxx, so "é" (0xC3 0xA9)
// counts as 1. It does not validate, so malformed bytes are counted as they stand.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// Any filesystem error reports the entry as absent instead of failing.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

// Fails on the first bad input (alignment request, lyrics, media or link, reference) before
// anything is stored. The insert is the last step, so the generated id is only used once every
// check has passed.
Result<Json> create_track(AppState& app, const Json& body) {
    auto& db = app.store.connection;
    auto request = parse_alignment_request(body);
    if (!request) return fail(std::move(request.error()));
    auto rows = parse_lyrics(cue_json::text_or_empty(field(body, "lrc")));
    if (!rows) return fail(std::move(rows.error()));

    JsonList cues;
    // Legacy mode keeps the timings given in the lyrics. Duration is stored as 0 here, so the
    // timings are checked against an infinite upper bound.
    if (request->alignment_mode == "legacy") {
        VD_TRY(validate_timed_rows(*rows, std::numeric_limits<double>::infinity(), nullptr));
        cues = std::move(*rows);
    } else {
        cues = std::move(*rows);
        // In other modes each lyric row is merged with a null time, a pending state and reviewed
        // false.
        for (auto& row : cues) merge_json_object(row, Json{{"time", nullptr}, {"state", "pending"}, {"reviewed", false}});
    }

    Json media = nullptr;
    Json youtube = nullptr;
    // A non-empty mediaId takes precedence, and the youtube field is only checked when mediaId is
    // absent or empty.
    if (cue_json::non_empty_text(field(body, "mediaId"))) {
        auto path = check_upload_file(app.library, field(body, "mediaId").get_ref<const std::string&>(),
                                      UploadKind::Media);
        if (!path) return fail(std::move(path.error()));
        media = path->string();
    } else {
        auto link = check_youtube_url(cue_json::text_or_empty(field(body, "youtube")));
        if (!link) return fail(std::move(link.error()));
        youtube = std::move(*link);
    }

    const std::string id = fresh_uuid();
    const Json& title = field(body, "title");
    const Json& artist = field(body, "artist");
    auto reference = parse_reference_selection(app.library, field(body, "reference"));
    if (!reference) return fail(std::move(reference.error()));

    // originalLrc keeps the lrc field exactly as sent, while cues holds the parsed rows.
    Json document = request->json();
    merge_json_object(document, Json{
                                    {"id", id},
                                    {"title", cue_json::non_empty_text(title)
                                                  ? first_chars(title.get_ref<const std::string&>(), kCreatedTitleChars)
                                                  : std::string("Bài mới")},
                                    {"artist", first_chars(cue_json::text_or_empty(artist), kCreatedArtistChars)},
                                    {"reference", std::move(*reference)},
                                    {"media", std::move(media)},
                                    {"youtube", std::move(youtube)},
                                    {"originalLrc", field(body, "lrc")},
                                    {"cues", std::move(cues)},
                                    {"duration", 0},
                                    {"approved", false},
                                    {"status", "new"},
                                    {"createdAt", now_ms()},
                                });

    // The callback receives the session id and the new track id, and closes that preparation
    // session with the "created" outcome and 0.
    VD_TRY(insert_track_in_transaction(
        db, body, document, id, [](Database& db, std::string_view session_id, std::string_view track_id) {
            return close_preparation_session(db, session_id, "created", track_id, 0);
        }));
    return Json{{"id", id}};
}

// The track arrives as a copy and is only written back through save_track. The title is trimmed
// and must be 1 to 300 code points, while an over-long artist is cut rather than rejected.
Result<Json> update_track_metadata(AppState& app, Json track, const Json& body) {
    if (track_busy(track)) return fail("Bài không sẵn sàng.");
    const std::string_view title = trim_white_space(cue_json::text_or_empty(field(body, "title")));
    const std::size_t length = char_count(title);
    if (length == 0 || length > kTitleChars) return fail("Tên bài cần từ 1–300 ký tự.");
    track["title"] = std::string(title);
    track["artist"] = first_chars(cue_json::text_or_empty(field(body, "artist")), kArtistChars);
    VD_TRY(save_track(app.store.connection, track));
    return ok_reply();
}

// Any saved reference selection also switches the track's alignmentMode to "reference".
Result<Json> update_track_reference(AppState& app, Json track, const Json& body) {
    if (track_busy(track)) return fail("Chờ xử lý xong.");
    auto selection = parse_reference_selection(app.library, body);
    if (!selection) return fail(std::move(selection.error()));
    track["reference"] = std::move(*selection);
    track["alignmentMode"] = "reference";
    VD_TRY(save_track(app.store.connection, track));
    return ok_reply();
}

// A missing track is not an error: the busy check only applies when a track was found, and
// playback is stopped before the row is deleted.
Result<Json> remove_track(AppState& app, std::string_view id) {
    auto track = get_track(app.store.connection, id);
    if (!track) return fail(std::move(track.error()));
    if (*track && track_busy(**track)) return fail("Chờ xử lý xong.");
    VD_TRY(stop_track_playback(app.store, id));
    // The track's files stay on disk.
    VD_TRY(delete_track(app.store.connection, id));
    return ok_reply();
}

// The whole list is refused if the value is not an array or any element is not a string. An empty
// array and duplicate ids pass through unchanged.
Result<std::vector<std::string>> parse_queue_order_ids(const Json& ids) {
    std::vector<std::string> texts;
    if (!ids.is_array()) return fail("Danh sách phát không hợp lệ.");
    texts.reserve(ids.size());
    for (const auto& id : ids) {
        if (!id.is_string()) return fail("Danh sách phát không hợp lệ.");
        texts.push_back(id.get<std::string>());
    }
    return texts;
}

Result<Json> reorder_play_queue(AppState& app, const Json& body) {
    auto ids = parse_queue_order_ids(field(body, "ids"));
    if (!ids) return fail(std::move(ids.error()));
    VD_TRY(reorder_queue(app.store.connection, *ids));
    return ok_reply();
}

Result<Json> queue_track(AppState& app, std::string_view id, const Json& body) {
    VD_TRY(queue_track_in_transaction(app.store.connection, body, id));
    return ok_reply();
}

Result<Json> unqueue_track(AppState& app, std::string_view id) {
    VD_TRY(stop_track_playback(app.store, id));
    VD_TRY(remove_from_queue(app.store.connection, id));
    return ok_reply();
}

// The in-memory settings are replaced only after save_settings succeeds, so a failed save leaves
// both copies as they were.
Result<Json> change_settings(AppState& app, const Json& body) {
    auto settings = validate_settings(app.store.settings, body);
    if (!settings) return fail(std::move(settings.error()));
    VD_TRY(save_settings(app.store.connection, *settings));
    app.store.settings = *settings;
    return std::move(*settings);
}

// A failure to load the reference engine fails the whole report. The other flags only test whether
// the named executables exist under runtime_dir.
Result<Json> health_report(AppState& app) {
    auto engine = load_reference_engine(app.runtime_dir);
    if (!engine) return fail(std::move(engine.error()));
    return Json{
        {"alignmentAvailable", entry_exists(app.runtime_dir / "aligner" / platform::executable_name("aligner"))},
        {"downloaderAvailable", entry_exists(app.runtime_dir / platform::executable_name("yt-dlp"))},
        {"engineConnected", app.store.engine_sender.has_value()},
        {"ok", true},
        {"referenceAvailable", engine->has_value()},
    };
}

asio::awaitable<Result<HttpAnswer>> handle_api_routes(std::shared_ptr<AppState> state, const ApiRequest& request) {
    AppState& app = *state;
    const auto& segments = request.segments;
    const auto& method = request.method;
    const auto& body = request.body;
    // Keeps the request's HTTP version and keep-alive choice, like every answer built below.
    const auto not_found = [&]() -> Result<HttpAnswer> {
        return empty_response(http::status::not_found, request.version, request.keep_alive);
    };
    // Turns a handler's result into a 200 JSON answer, or passes its failure through.
    const auto answer = [&](Result<Json> value) -> Result<HttpAnswer> {
        if (!value) return fail(std::move(value.error()));
        return json_response(http::status::ok, *value, request.version, request.keep_alive);
    };
    // The method and the segment count must match exactly. For example, DELETE /api/tracks/abc
    // matches {"api","tracks",""}, but DELETE /api/tracks/abc/x does not.
    const auto is = [&](std::string_view m, std::initializer_list<std::string_view> path) {
        if (method != m || segments.size() != path.size()) return false;
        std::size_t i = 0;
        for (auto part : path) {
            // An empty pattern stands for an id.
            if (!part.empty() && segments[i] != part) return false;
            ++i;
        }
        return true;
    };

    // The audit's text is built after the lock is released.
    if (is("GET", {"api", "workflow-audit"})) {
        // Only reading the rows needs the store lock, so the attachment text is built after the
        // lock is released.
        Result<AuditRows> rows;
        {
            std::lock_guard lock(app.store_mutex);
            rows = read_audit_rows(app);
        }
        if (!rows) co_return fail(std::move(rows.error()));
        auto text = workflow_audit_text(*rows, now_ms());
        if (!text) co_return fail(std::move(text.error()));
        co_return attachment_text_response(std::move(*text), "application/json", "ra-vo.workflow.json",
                                           request.version, request.keep_alive);
    }

    // Held until the coroutine returns. Nothing below awaits, so the lock never spans a
    // suspension.
    std::lock_guard lock(app.store_mutex);
    // Covers every /api/tracks/{id}/... path except DELETE /api/tracks/{id}, which goes to
    // remove_track because that route tolerates a missing track. GET /api/tracks/{id} loads the
    // track and then falls through to 404.
    const bool track_path = segments.size() >= 3 && segments[0] == "api" && segments[1] == "tracks" &&
                            !(method == "DELETE" && segments.size() == 3);
    if (track_path) {
        auto stored = get_track(app.store.connection, segments[2]);
        if (!stored) co_return fail(std::move(stored.error()));
        if (!*stored) co_return not_found();
        // The handlers take the track by value, so each one edits its own copy of this loaded
        // record.
        Json& track = **stored;
        if (is("POST", {"api", "tracks", "", "metadata"})) co_return answer(update_track_metadata(app, track, body));
        if (is("POST", {"api", "tracks", "", "reference"})) co_return answer(update_track_reference(app, track, body));
        if (is("GET", {"api", "tracks", "", "review"})) co_return answer(review_view(app, track));
        if (is("POST", {"api", "tracks", "", "review"})) co_return answer(save_review(app, track, body));
        if (is("POST", {"api", "tracks", "", "review-session"})) co_return answer(open_review(app, track, body));
        // segments[4] is the review session id taken from the path.
        if (is("POST", {"api", "tracks", "", "review-session", "", "end"})) {
            co_return answer(end_review(app, track, segments[4]));
        }
        if (is("POST", {"api", "tracks", "", "review-session", "", "tick"})) {
            co_return answer(tick_review(app, track, segments[4], body));
        }
        if (is("GET", {"api", "tracks", "", "lrc"})) co_return lrc_download(app, track, request);
        if (is("GET", {"api", "tracks", "", "alignment"})) co_return alignment_download(app, track, request);
        co_return not_found();
    }

    // Reached only by paths outside /api/tracks/{id}/... or by DELETE /api/tracks/{id}.
    if (is("POST", {"api", "tracks"})) co_return answer(create_track(app, body));
    if (is("DELETE", {"api", "tracks", ""})) co_return answer(remove_track(app, segments[2]));
    if (is("POST", {"api", "queue"})) co_return answer(reorder_play_queue(app, body));
    if (is("POST", {"api", "queue", ""})) co_return answer(queue_track(app, segments[2], body));
    if (is("DELETE", {"api", "queue", ""})) co_return answer(unqueue_track(app, segments[2]));
    if (is("POST", {"api", "settings"})) co_return answer(change_settings(app, body));
    if (is("GET", {"api", "health"})) co_return answer(health_report(app));
    if (is("POST", {"api", "preparation-session"})) co_return answer(open_preparation(app, body));
    if (is("POST", {"api", "preparation-session", "", "failure"})) {
        co_return answer(fail_preparation_step(app, segments[2], body));
    }
    if (is("POST", {"api", "preparation-session", "", "tick"})) {
        co_return answer(tick_preparation(app, segments[2], body));
    }
    if (is("POST", {"api", "preparation-session", "", "end"})) {
        co_return answer(end_preparation(app, segments[2], body));
    }
    co_return not_found();
}

}  // namespace veldra
