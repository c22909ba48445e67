#pragma once
// The track predicates of cues.hpp read from a track's stored text in
// canonical form, without building its document: the library summary asks
// them of every track.
#include <optional>
#include <vector>

#include "backend/util/canonical_text.hpp"

namespace veldra {

struct TrackFlags {
    bool playable = false;  // track_playable
    bool complete = false;  // draft_complete
};

// What the flags read of each cue, for the check to take as it walks "cues":
// pass the result to canonical_object_members with the track's text.
ElementFields flag_cue_fields();

// The flags of the track whose canonical text has these top-level members
// and cue fields (canonical_object_members with flag_cue_fields). None when
// some value is in a shape this reader leaves to the document functions; the
// answer then comes from those.
std::optional<TrackFlags> track_flags_from_text(const std::vector<TextMember>& members, const ElementFields& cues);

}  // namespace veldra
