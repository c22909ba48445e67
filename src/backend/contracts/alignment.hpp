#pragma once
// The alignment choices of a new track, and how far a reviewed cue list moved
// from the list it started from.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

struct AlignmentRequest {
    std::string alignment_mode;      // "video", "reference" or "legacy"
    std::string language;            // "vi" or "en"
    std::string language_selection;  // "explicit" or "text_hint"

    // {"alignmentMode","language","languageSelection"}, as the track keeps them.
    Json json() const;
};

// Reads "alignmentMode", "language" and "lrc" of a track-creation body.
Result<AlignmentRequest> parse_alignment_request(const Json& body);

// "vi" when the text, in NFC and lower case, holds one of the 49 Vietnamese
// letters; else "en".
std::string detect_lyrics_language(std::string_view lyrics);

// The ten counters of a review against its base cue list; fails when the
// base no longer has the final list's rows.
Result<Json> compare_with_proposal(const JsonList& base, const JsonList& final_cues);

}  // namespace veldra
