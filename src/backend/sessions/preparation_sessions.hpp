#pragma once
// Import ("preparation") sessions: how much human effort adding a track took.
// Records live in the audit table under "preparation-session:" + id. Callers
// hold the store lock.
#include <functional>
#include <optional>
#include <string_view>

#include "backend/store/database.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr std::string_view kPreparationSessionPrefix = "preparation-session:";

Result<Json> open_preparation_session(Database& db, const Json& actor);
Result<Json> load_preparation_session(Database& db, std::string_view id, bool open_required);
// `body` carries "activeMs", which must be a JSON number.
Result<Json> preparation_session_tick(Database& db, std::string_view id, const Json& body);
Result<Json> record_preparation_failure(Database& db, std::string_view id, std::string_view stage);
// "created" with a track id, or "abandoned" without; the closing heartbeat
// credits `delta_ms` (a value that is not finite counts as missing).
Result<Json> close_preparation_session(Database& db, std::string_view id, std::string_view outcome,
                                       std::optional<std::string_view> track_id, double delta_ms);
// The import metrics to show for a track: the session's current ones when
// its record still has them, else the copy stored in the track.
Result<Json> preparation_metrics(Database& db, const Json& track);
// The same from records already read: `read_session` gives the record of a
// session id, none when there is no such record.
using PreparationRecordReader = std::function<Result<std::optional<Json>>(std::string_view session_id)>;
Result<Json> preparation_metrics(const Json& track, const PreparationRecordReader& read_session);

}  // namespace veldra
