/*
 * Keeps each review session as a JSON record in the audit table, tied to one track and to that
 * track's alignment and review revisions at opening, with the track's cues snapshotted as a
 * baseline. Loading checks that the session is not closed and that the track id and both revisions
 * still match, so any change to the track ends the session. Ticks credit active time and record
 * which baseline rows were listened to. Closing compares the final cues with the baseline, and
 * with the machine proposal when there is one, and stores the metrics in the record.
 */
#include "backend/sessions/review_sessions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "backend/contracts/alignment.hpp"
#include "backend/contracts/cue_json.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/sessions/session_time.hpp"
#include "backend/store/library.hpp"
#include "backend/util/files.hpp"

namespace veldra {
namespace {

using cue_json::field;

constexpr const char* kSessionExpired = "Phiên duyệt đã hết hạn. Mở lại bảng mốc.";
constexpr const char* kBadActiveTime = "Khoảng đo thời gian không hợp lệ.";
constexpr const char* kBadListenedRow = "Dòng nghe không hợp lệ.";
constexpr const char* kTimingMethod =
    "Visible focused review, recent interaction or audio playback; heartbeat capped by server elapsed time";
// The most active time one heartbeat can claim.
constexpr double kMaxHeartbeatMs = 15000;

// The audit key is the prefix followed by the id; open, load, tick and close all use it, so they
// reach the same record.
std::string audit_id(std::string_view id) {
    std::string out(kReviewSessionPrefix);
    out += id;
    return out;
}

// A heartbeat's "activeMs": a number, or text that reads as one; anything
// else is NaN so the credit refuses it.
double reported_delta(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        // Text that parse_float_literal accepts, such as "2500", credits the same as the number
        // 2500; preparation heartbeats do not take text.
        if (auto parsed = parse_float_literal(value.get_ref<const std::string&>())) return *parsed;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// A listened row must be one of the cues snapshotted at opening, matched by id; if there is no
// baseline array, no row qualifies.
bool is_baseline_row(const Json& session, const Json& row_id) {
    const Json& baseline = field(session, "baseline");
    if (!baseline.is_array()) return false;
    return std::ranges::any_of(baseline, [&](const Json& cue) { return json_equal(field(cue, "id"), row_id); });
}

}  // namespace

bool is_automation_value(const Json& value) { return cue_json::is_text(value, "automation"); }

Status credit_active_time(Json& session, double delta_ms) {
    // The limits are inclusive, so 15000 passes and 15000.5 fails; NaN and infinities fail the
    // isfinite test, and the session is checked before anything is written.
    if (!std::isfinite(delta_ms) || delta_ms < 0 || delta_ms > kMaxHeartbeatMs || !session.is_object()) {
        return fail(kBadActiveTime);
    }
    const std::uint64_t now = now_ms();
    // If lastAt was 1000 ms ago, a claim of 5000 credits 1000 and a claim of 300 credits 300;
    // lastAt then moves to now, so the same stretch of time cannot be claimed twice.
    double elapsed = static_cast<double>(now) - json_number(field(session, "lastAt"));
    // Also catches NaN from a "lastAt" that reads as one.
    if (!(elapsed > 0)) elapsed = 0;
    session["activeMs"] = json_number(field(session, "activeMs")) + std::min(delta_ms, elapsed);
    session["lastAt"] = now;
    return {};
}

Result<Json> open_review_session(Database& db, const Json& track, const Json& actor) {
    const std::string id = fresh_uuid();
    const std::uint64_t now = now_ms();
    // The revisions are copied from the track so that load_review_session can tell when the track
    // has moved on; the baseline is the normalised cue list as it is at this moment.
    Json session = {
        {"id", id},
        {"trackId", field(track, "id")},
        {"revision", json_number(field(track, "alignmentRevision"))},
        {"reviewRevision", json_number(field(track, "reviewRevision"))},
        {"actor", is_automation_value(actor) ? "automation" : "interactive"},
        {"startedAt", now},
        {"lastAt", now},
        {"activeMs", 0},
        {"baseline", normalise_cues(track)},
        {"listenedRowIds", Json::array()},
        {"closed", false},
    };
    VD_TRY(save_audit_record(db, audit_id(id), session));
    return session;
}

Result<Json> load_review_session(Database& db, const Json& track, std::string_view id) {
    auto record = get_audit_record(db, audit_id(id));
    if (!record) return fail(std::move(record.error()));
    // A missing record, or one that is not an object, reads as expired, like a session that has
    // ended; store errors are passed on as they are.
    if (!*record || !(*record)->is_object()) return fail(kSessionExpired);
    Json& session = **record;
    // A new alignment result or a saved review moves a revision on, which
    // ends every session opened before it.
    if (cue_json::is_true(field(session, "closed")) || !json_equal(field(session, "trackId"), field(track, "id")) ||
        json_number(field(session, "revision")) != json_number(field(track, "alignmentRevision")) ||
        json_number(field(session, "reviewRevision")) != json_number(field(track, "reviewRevision"))) {
        return fail(kSessionExpired);
    }
    return std::move(session);
}

Result<Json> review_session_tick(Database& db, const Json& track, std::string_view id, const Json& body) {
    auto session = load_review_session(db, track, id);
    if (!session) return session;
    // Time is credited before the listened row is checked; an unknown row then returns before the
    // save, so that credit is lost too.
    VD_TRY(credit_active_time(*session, reported_delta(field(body, "activeMs"))));

    const Json& row_id = field(body, "listenedRowId");
    if (cue_json::non_empty_text(row_id)) {
        if (!is_baseline_row(*session, row_id)) return fail(kBadListenedRow);
        Json& listened = (*session)["listenedRowIds"];
        if (!listened.is_array()) listened = Json::array();
        const bool known = std::ranges::any_of(listened, [&](const Json& seen) { return json_equal(seen, row_id); });
        // Each row id is stored once, however often it is reported, so listenedRows counts
        // distinct rows.
        if (!known) listened.push_back(row_id);
    }

    VD_TRY(save_audit_record(db, audit_id(id), *session));
    return session;
}

Result<Json> close_review_session(Database& db, const Json& track, std::string_view id, const JsonList& final_cues,
                                  bool approved) {
    auto session = load_review_session(db, track, id);
    if (!session) return session;

    const Json& baseline = field(*session, "baseline");
    // An absent baseline is compared against an empty list; a comparison error ends the close
    // before anything is saved.
    auto metrics = compare_with_proposal(baseline.is_array() ? baseline.get_ref<const JsonList&>() : JsonList{},
                                         final_cues);
    if (!metrics) return metrics;

    Json machine = nullptr;
    const Json& proposal = field(track, "proposalCues");
    // Without a proposal array, the machine comparison stays null.
    if (proposal.is_array()) {
        auto compared = compare_with_proposal(proposal.get_ref<const JsonList&>(), final_cues);
        if (!compared) return compared;
        machine = std::move(*compared);
    }

    const std::uint64_t now = now_ms();
    const Json& listened = field(*session, "listenedRowIds");
    Json& out = *metrics;
    out["sessionId"] = id;
    out["actor"] = field(*session, "actor");
    out["activeMs"] = field(*session, "activeMs");
    // wallMs and completedAt come from the same now, so the two agree.
    out["wallMs"] = session_time::wall_ms(*session, now);
    out["listenedRows"] = listened.is_array() ? listened.size() : std::size_t{0};
    out["approved"] = approved;
    out["completedAt"] = now;
    out["timingMethod"] = kTimingMethod;
    out["machineProposalComparison"] = std::move(machine);

    (*session)["closed"] = true;
    (*session)["metrics"] = out;
    // closed and metrics are saved together; after that every load fails as expired, so a session
    // closes only once.
    VD_TRY(save_audit_record(db, audit_id(id), *session));
    return metrics;
}

}  // namespace veldra
