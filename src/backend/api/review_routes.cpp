/*
 * Route handlers for the review board and for the sessions that time review and preparation work.
 * Each takes the app state with a track and/or request body, checks it, calls the session and
 * store functions, and returns a small JSON answer or a failure message. When closing a session
 * and saving the track must go together, they run inside with_immediate_transaction, so both
 * commit or neither does. Track-scoped handlers refuse a busy track first, and the tick handlers
 * start RelaxedCommits before recording a tick.
 */
#include <cmath>

#include "backend/api/routes.hpp"
#include "backend/contracts/cue_json.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/contracts/lyrics.hpp"
#include "backend/sessions/preparation_sessions.hpp"
#include "backend/sessions/review_sessions.hpp"
#include "backend/store/library.hpp"
#include "backend/util/files.hpp"

namespace veldra {

namespace {

using cue_json::field;

// A count or revision read as a number, written as a double; null when it
// is not finite.
Json float_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// A copy of the track's "reviewHistory", or an empty list when it is missing or not an array.
JsonList history_of(const Json& track) {
    const Json& history = field(track, "reviewHistory");
    return history.is_array() ? history.get<JsonList>() : JsonList();
}

// Parses the track's "originalLrc"; when there is no text, the empty string is parsed instead.
Result<JsonList> original_rows(const Json& track) {
    return parse_lyrics(cue_json::text_or_empty(field(track, "originalLrc")));
}

}  // namespace

// Fails if the original lyrics or the preparation metrics cannot be read. "review" is passed
// through only when the track has that key; otherwise it is an empty array.
Result<Json> review_view(AppState& app, const Json& track) {
    auto original = original_rows(track);
    if (!original) return fail(std::move(original.error()));
    auto preparation = preparation_metrics(app.store.connection, track);
    if (!preparation) return fail(std::move(preparation.error()));
    const Json& review = field(track, "review");
    return Json{
        {"alignmentRevision", float_or_null(json_number(field(track, "alignmentRevision")))},
        {"cues", normalise_cues(track)},
        {"duration", field(track, "duration")},
        {"id", field(track, "id")},
        {"metrics", field(track, "reviewMetrics")},
        {"original", std::move(*original)},
        {"preparationMetrics", std::move(*preparation)},
        {"referenceReport", field(track, "referenceReport")},
        {"review", track.is_object() && track.contains("review") ? review : Json::array()},
    };
}

Result<Json> save_review(AppState& app, Json track, const Json& body) {
    if (track_busy(track)) return fail("Chờ xử lý xong.");
    const Json& approve = field(body, "approve");
    // Approval is the default: only a boolean false turns it off, so a missing or non-boolean
    // "approve" (e.g. "no") still approves.
    const bool approving = !(approve.is_boolean() && !approve.get<bool>());

    const Json& submitted = field(body, "cues");
    if (!submitted.is_array()) return fail("Số dòng lời đã thay đổi.");
    JsonList cues;
    cues.reserve(submitted.size());
    for (const auto& element : submitted) {
        if (!element.is_object()) return fail("Dòng lời không hợp lệ.");
        Json cue = element;
        // A cue without a state text gets "present". When approving, every cue is marked reviewed
        // whatever the body says.
        if (!cue_json::non_empty_text(field(cue, "state"))) cue["state"] = "present";
        cue["reviewed"] = approving || cue_json::is_true(field(element, "reviewed"));
        cues.push_back(std::move(cue));
    }

    auto rows = original_rows(track);
    if (!rows) return fail(std::move(rows.error()));
    // The cues are validated first; "revision" is checked only when the body sends it, and then it
    // must equal the track's alignmentRevision as a number.
    VD_TRY(validate_review_cues(cues, *rows, track_duration(track), approving));
    if (body.is_object() && body.contains("revision")) {
        const Json& revision = body["revision"];
        if (!revision.is_number() || revision.get<double>() != json_number(field(track, "alignmentRevision"))) {
            return fail("Kết quả căn đã thay đổi. Mở lại bảng mốc.");
        }
    }

    auto& db = app.store.connection;
    const Json& session = field(body, "sessionId");
    // Copied before the transaction, then extended with the closed session's metrics when a
    // session id is sent.
    JsonList history = history_of(track);
    // The session closes only if the track is saved with it.
    VD_TRY(with_immediate_transaction(db, [&]() -> Status {
        Json saved = track;
        if (cue_json::non_empty_text(session)) {
            auto closed = close_review_session(db, track, session.get_ref<const std::string&>(), cues, approving);
            if (!closed) return fail(std::move(closed.error()));
            history.push_back(*closed);
            saved["reviewMetrics"] = std::move(*closed);
        }
        // Status: not approving gives "review"; approving a track whose "media" is a string gives
        // "ready"; otherwise "new". reviewRevision goes up by one, and a non-finite sum is stored
        // as null.
        merge_json_object(saved, Json{
                                     {"cues", cues},
                                     {"approved", approving},
                                     {"status", !approving                            ? "review"
                                                : field(track, "media").is_string() ? "ready"
                                                                                      : "new"},
                                     {"reviewedAt", now_ms()},
                                     {"reviewRevision",
                                      float_or_null(json_number(field(track, "reviewRevision")) + 1.0)},
                                     {"reviewHistory", history},
                                 });
        return save_track(db, saved);
    }));
    return Json{{"ok", true}};
}

// Opens a session for the body's "actor" and answers with its id and revision.
Result<Json> open_review(AppState& app, const Json& track, const Json& body) {
    if (track_busy(track)) return fail("Bài chưa sẵn sàng để duyệt.");
    auto session = open_review_session(app.store.connection, track, field(body, "actor"));
    if (!session) return fail(std::move(session.error()));
    return Json{{"id", field(*session, "id")}, {"revision", field(*session, "revision")}};
}

// Closes the session as not approved, using the track's stored cues rather than submitted ones.
// The metrics are marked unsaved, appended to reviewHistory, and returned.
Result<Json> end_review(AppState& app, Json track, std::string_view session_id) {
    if (track_busy(track)) return fail("Phiên căn đã thay đổi.");
    const JsonList cues = normalise_cues(track);
    auto& db = app.store.connection;
    Json metrics;
    // The session stays open unless the track records its end.
    VD_TRY(with_immediate_transaction(db, [&]() -> Status {
        auto closed = close_review_session(db, track, session_id, cues, false);
        if (!closed) return fail(std::move(closed.error()));
        metrics = std::move(*closed);
        metrics["saved"] = false;
        JsonList history = history_of(track);
        history.push_back(metrics);
        Json saved = track;
        saved["reviewHistory"] = std::move(history);
        return save_track(db, saved);
    }));
    return Json{{"metrics", std::move(metrics)}};
}

Result<Json> tick_review(AppState& app, const Json& track, std::string_view session_id, const Json& body) {
    if (track_busy(track)) return fail("Phiên căn đã thay đổi.");
    // relaxed stays in scope until the handler returns, so it covers the tick below.
    auto relaxed = RelaxedCommits::begin(app.store.connection);
    if (!relaxed) return fail(std::move(relaxed.error()));
    auto session = review_session_tick(app.store.connection, track, session_id, body);
    if (!session) return fail(std::move(session.error()));
    return Json{{"activeMs", field(*session, "activeMs")}};
}

Result<Json> open_preparation(AppState& app, const Json& body) {
    auto session = open_preparation_session(app.store.connection, field(body, "actor"));
    if (!session) return fail(std::move(session.error()));
    return Json{{"id", field(*session, "id")}};
}

// Records a failed attempt at the body's "stage" and answers with how many attempts the session
// holds, or 0 when "attempts" is not an array.
Result<Json> fail_preparation_step(AppState& app, std::string_view session_id, const Json& body) {
    auto session =
        record_preparation_failure(app.store.connection, session_id, cue_json::text_or_empty(field(body, "stage")));
    if (!session) return fail(std::move(session.error()));
    const Json& attempts = field(*session, "attempts");
    return Json{{"failedAttempts", attempts.is_array() ? attempts.size() : 0}};
}

Result<Json> tick_preparation(AppState& app, std::string_view session_id, const Json& body) {
    auto relaxed = RelaxedCommits::begin(app.store.connection);
    if (!relaxed) return fail(std::move(relaxed.error()));
    auto session = preparation_session_tick(app.store.connection, session_id, body);
    if (!session) return fail(std::move(session.error()));
    return Json{{"activeMs", field(*session, "activeMs")}};
}

// Closes the session as "abandoned" with the active time the body reports.
Result<Json> end_preparation(AppState& app, std::string_view session_id, const Json& body) {
    auto metrics = close_preparation_session(app.store.connection, session_id, "abandoned", std::nullopt,
                                             json_number(field(body, "activeMs")));
    if (!metrics) return fail(std::move(metrics.error()));
    return Json{{"metrics", std::move(*metrics)}};
}

}  // namespace veldra
