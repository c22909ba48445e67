/*
 * Keeps each import session as a JSON record in the audit table, under the prefix plus a fresh id,
 * and moves it from "open" to "created" or "abandoned". Each step loads the record, changes it in
 * memory and saves it once, so a refused step writes nothing. Heartbeats and the closing credit
 * both go through credit_active_time, which caps each claim by the server time since "lastAt".
 * Closing freezes a metrics object into the record, and preparation_metrics prefers that live copy
 * over the one stored on the track.
 */
#include "backend/sessions/preparation_sessions.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "backend/contracts/cue_json.hpp"
#include "backend/sessions/review_sessions.hpp"
#include "backend/sessions/session_time.hpp"
#include "backend/store/library.hpp"
#include "backend/util/files.hpp"

namespace veldra {
namespace {

using cue_json::field;
using cue_json::is_text;

constexpr const char* kSessionOverReopen = "Phiên nhập bài đã kết thúc. Mở lại bảng thêm bài.";
constexpr const char* kSessionOver = "Phiên nhập bài đã kết thúc.";
constexpr const char* kBadStage = "Bước nhập bài không hợp lệ.";
constexpr const char* kBadOutcome = "Kết quả nhập bài không hợp lệ.";
constexpr const char* kCannotReassign = "Không thể gán lại phiên nhập bài.";
constexpr const char* kTimingMethod =
    "Visible focused import form with recent interaction; busy upload/processing excluded; credit capped by server "
    "elapsed time";

// The only stage names record_preparation_failure accepts; any other name is refused before the
// record is read.
constexpr std::array<std::string_view, 4> kStages = {"create_track", "target_upload", "reference_upload",
                                                     "enqueue_alignment"};

// The audit key of a session is the prefix followed by the id, so id "abc" gives
// "preparation-session:abc"; every load and save here goes through it, so they all reach the same
// record.
std::string audit_id(std::string_view id) {
    std::string out(kPreparationSessionPrefix);
    out += id;
    return out;
}

// The heartbeat on a loaded open session, without saving it: closing credits
// its final heartbeat and closes in one write, so a refused close leaves the
// record as it was. Only a JSON number counts, not numeric text.
Status apply_heartbeat(Json& session, const Json& body) {
    const Json& reported = field(body, "activeMs");
    // A missing field or numeric text becomes NaN, which credit_active_time refuses, so such a
    // tick fails and leaves the session unchanged.
    return credit_active_time(session,
                              reported.is_number() ? reported.get<double>() : std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

Result<Json> open_preparation_session(Database& db, const Json& actor) {
    const std::string id = fresh_uuid();
    const std::uint64_t now = now_ms();
    // A new session starts open, with no track, no attempts and no active time; startedAt and
    // lastAt share one clock reading, so the first heartbeat is capped by the time since opening.
    Json session = {
        {"id", id},
        {"actor", is_automation_value(actor) ? "automation" : "interactive"},
        {"startedAt", now},
        {"lastAt", now},
        {"activeMs", 0},
        {"status", "open"},
        {"attempts", Json::array()},
        {"trackId", nullptr},
    };
    // Saved at once so that later ticks, failures and the close can load it by id; if the save
    // fails, no session is returned.
    VD_TRY(save_audit_record(db, audit_id(id), session));
    return session;
}

Result<Json> load_preparation_session(Database& db, std::string_view id, bool open_required) {
    auto record = get_audit_record(db, audit_id(id));
    // A store error is passed on as it is; only a missing or malformed record becomes the
    // session-over message.
    if (!record) return fail(std::move(record.error()));
    // A record that is not an object cannot be a session; treat it as gone.
    if (!*record || !(*record)->is_object()) return fail(kSessionOverReopen);
    // Callers that may still act on a closed session (recording a failure, a repeated close) pass
    // false and check the status themselves.
    if (open_required && !is_text(field(**record, "status"), "open")) return fail(kSessionOverReopen);
    return std::move(**record);
}

Result<Json> preparation_session_tick(Database& db, std::string_view id, const Json& body) {
    auto session = load_preparation_session(db, id, true);
    if (!session) return session;
    // A refused heartbeat returns before the save, so the stored record keeps its old activeMs and
    // lastAt.
    VD_TRY(apply_heartbeat(*session, body));
    VD_TRY(save_audit_record(db, audit_id(id), *session));
    return session;
}

Result<Json> record_preparation_failure(Database& db, std::string_view id, std::string_view stage) {
    if (std::ranges::find(kStages, stage) == kStages.end()) return fail(kBadStage);
    auto session = load_preparation_session(db, id, false);
    if (!session) return session;

    // Queueing the alignment runs after the track exists, so it can still fail
    // once the session closed as "created".
    const Json& status = field(*session, "status");
    if (!is_text(status, "open") && !(stage == "enqueue_alignment" && is_text(status, "created"))) {
        return fail(kSessionOver);
    }

    Json& attempts = (*session)["attempts"];
    // If attempts holds something other than an array, the list restarts, so numbering begins
    // again at 1.
    if (!attempts.is_array()) attempts = Json::array();
    // The number is taken before the push: with two earlier attempts, this one gets 3.
    attempts.push_back({
        {"number", attempts.size() + 1},
        {"stage", stage},
        {"outcome", "failed"},
        {"at", now_ms()},
    });
    const std::size_t count = attempts.size();
    // Only a closed session has metrics; keeping its failedAttempts equal to the list length is
    // what lets a late enqueue_alignment failure show on the track.
    if (auto metrics = session->find("metrics"); metrics != session->end() && metrics->is_object()) {
        (*metrics)["failedAttempts"] = count;
    }

    VD_TRY(save_audit_record(db, audit_id(id), *session));
    return session;
}

Result<Json> close_preparation_session(Database& db, std::string_view id, std::string_view outcome,
                                       std::optional<std::string_view> track_id, double delta_ms) {
    auto session = load_preparation_session(db, id, false);
    if (!session) return session;

    // A missing track id is stored and compared as JSON null, so a repeated abandoned close
    // matches the first one.
    const Json given_track = track_id ? Json(*track_id) : Json(nullptr);
    if (!is_text(field(*session, "status"), "open")) {
        // The same result again (a retried creation) gets the stored metrics;
        // a different one would attach the session to a second track.
        if (is_text(field(*session, "status"), outcome) && json_equal(field(*session, "trackId"), given_track)) {
            // Returns the metrics saved by the first close without saving again, so a retry
            // changes nothing.
            return field(*session, "metrics");
        }
        return fail(kCannotReassign);
    }

    // Outcome and track must agree: "created" needs a track id and "abandoned" must have none; any
    // other outcome name is refused.
    const bool created = outcome == "created" && track_id;
    const bool abandoned = outcome == "abandoned" && !track_id;
    if (!created && !abandoned) return fail(kBadOutcome);

    Json heartbeat = Json::object();
    // Without a finite delta the body has no activeMs; apply_heartbeat reads that as NaN, and the
    // close then fails before anything is saved.
    if (std::isfinite(delta_ms)) heartbeat["activeMs"] = delta_ms;
    VD_TRY(apply_heartbeat(*session, heartbeat));

    const std::uint64_t now = now_ms();
    const Json& attempts = field(*session, "attempts");
    // The heartbeat was applied first, so activeMs includes the final stretch; wallMs and
    // completedAt use the same now, and every recorded attempt counts as a failure.
    Json metrics = {
        {"sessionId", id},
        {"actor", field(*session, "actor")},
        {"status", outcome},
        {"trackId", given_track},
        {"activeMs", field(*session, "activeMs")},
        {"wallMs", session_time::wall_ms(*session, now)},
        {"failedAttempts", attempts.is_array() ? attempts.size() : std::size_t{0}},
        {"completedAt", now},
        {"timingMethod", kTimingMethod},
        {"externalPreparationSeconds", nullptr},
        {"totalHumanPreparationSeconds", nullptr},
    };

    (*session)["status"] = outcome;
    (*session)["trackId"] = given_track;
    (*session)["metrics"] = metrics;
    // Status, track and metrics are written in one save; if the save fails, the stored session
    // stays open and can be closed again.
    VD_TRY(save_audit_record(db, audit_id(id), *session));
    return metrics;
}

// The track's own copy is used when it has no non-empty session id, when the record is gone, or
// when the record has no metrics; a read error is returned in place of either.
Result<Json> preparation_metrics(const Json& track, const PreparationRecordReader& read_session) {
    const Json& stored = field(track, "preparationMetrics");
    const Json& session_id = field(stored, "sessionId");
    if (cue_json::non_empty_text(session_id)) {
        auto record = read_session(session_id.get_ref<const std::string&>());
        if (!record) return fail(std::move(record.error()));
        // The session's copy counts failures recorded after the track was made.
        if (*record) {
            const Json& current = field(**record, "metrics");
            if (!current.is_null()) return current;
        }
    }
    return stored;
}

Result<Json> preparation_metrics(Database& db, const Json& track) {
    // Looks the id up under the same prefix that open_preparation_session saved it with.
    return preparation_metrics(track, [&db](std::string_view session_id) {
        return get_audit_record(db, audit_id(session_id));
    });
}

}  // namespace veldra
