#pragma once
// A track's cues: completing stored cues, checking reviewed and timed rows,
// and the predicates other modules ask of a track.
#include <optional>

#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// A copy of the track's cues with "state" and "reviewed" completed.
JsonList normalise_cues(const Json& track);

// A fully timed row list (lyric rows or cues); `reference` rows, when given,
// must match by text.
Status validate_timed_rows(const JsonList& rows, double duration, const JsonList* reference);

// A reviewed cue list against the track's lyric rows.
Status validate_review_cues(const JsonList& cues, const JsonList& rows, double duration, bool approving);

// A job is queued or running: "status" is "queued", "downloading" or "aligning".
bool track_busy(const Json& track);
// Seconds, or positive infinity when unknown.
double track_duration(const Json& track);
JsonList timed_present_cues(const Json& track);
bool draft_complete(const Json& track);
bool track_playable(const Json& track);

}  // namespace veldra
