#pragma once
// An engine's alignment proposal merged into a track's cues: the engine's
// rows checked against the lyrics, locked cues kept exactly, unlocked marks
// put in order around them.
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

struct MergedCues {
    JsonList final_cues;     // the track's new "cues"
    JsonList proposal_cues;  // the engine's own proposal as cues ("proposalCues"), not validated
};

// `track` is the stored track document ("originalLrc", "cues", "approved");
// `result` the engine's alignment result. A failure leaves both lists unset
// and carries the message for the job.
Result<MergedCues> merge_engine_result(const Json& track, const Json& result);

}  // namespace veldra
