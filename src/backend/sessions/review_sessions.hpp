#pragma once
// Review sessions: who reviewed a track's marks, for how long, what they
// listened to and how far the marks moved. Records live in the audit table
// under "review-session:" + id. Callers hold the store lock.
#include <string_view>

#include "backend/store/database.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr std::string_view kReviewSessionPrefix = "review-session:";

// True exactly for the string "automation".
bool is_automation_value(const Json& value);
// Credits at most `delta_ms` (0..15000) and never more than the server time
// since the session's "lastAt"; changes nothing when refused.
Status credit_active_time(Json& session, double delta_ms);

Result<Json> open_review_session(Database& db, const Json& track, const Json& actor);
// The open session that still belongs to the track's current revisions.
Result<Json> load_review_session(Database& db, const Json& track, std::string_view id);
// `body` may carry "activeMs" (a number or numeric text) and "listenedRowId".
Result<Json> review_session_tick(Database& db, const Json& track, std::string_view id, const Json& body);
// Closes the session and returns its metrics.
Result<Json> close_review_session(Database& db, const Json& track, std::string_view id, const JsonList& final_cues,
                                  bool approved);

}  // namespace veldra
