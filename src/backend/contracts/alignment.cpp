/*
 * Turns a track-creation body into an alignment mode and a language, and measures how far a
 * reviewed cue list moved from its base. When no language is given, parse_alignment_request asks
 * detect_lyrics_language, which normalizes the lyrics to NFC and lower case before scanning them
 * so that decomposed or capital forms still match the letter table. compare_with_proposal reads
 * cues through field, comparison_state and state_is, which accept non-object cues and missing keys
 * instead of failing.
 */
#include "backend/contracts/alignment.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "backend/util/text.hpp"

namespace veldra {

namespace {

// Letters only Vietnamese spelling uses; letters shared with other Latin
// orthographies (á, à, é, ...) tell nothing and are left out.
constexpr std::array<char32_t, 49> kVietnameseLetters = {
    U'\u0103', U'\u00E2', U'\u0111', U'\u00EA', U'\u00F4', U'\u01A1', U'\u01B0', U'\u1EA3', U'\u1EA1', U'\u1EA5',
    U'\u1EA7', U'\u1EA9', U'\u1EAB', U'\u1EAD', U'\u1EAF', U'\u1EB1', U'\u1EB3', U'\u1EB5', U'\u1EB7', U'\u1EBB',
    U'\u1EB9', U'\u1EBF', U'\u1EC1', U'\u1EC3', U'\u1EC5', U'\u1EC7', U'\u1EC9', U'\u1ECB', U'\u1ECF', U'\u1ECD',
    U'\u1ED1', U'\u1ED3', U'\u1ED5', U'\u1ED7', U'\u1ED9', U'\u1EDB', U'\u1EDD', U'\u1EDF', U'\u1EE1', U'\u1EE3',
    U'\u1EE7', U'\u1EE5', U'\u1EE9', U'\u1EEB', U'\u1EED', U'\u1EEF', U'\u1EF1', U'\u1EF7', U'\u1EF5',
};
constexpr char32_t kLowestVietnameseLetter = U'\u00E2';

// The lower bound skips the table scan for every code point below the table's smallest entry,
// which includes all of ASCII.
bool is_vietnamese_letter(char32_t c) {
    return c >= kLowestVietnameseLetter && std::ranges::find(kVietnameseLetters, c) != kVietnameseLetters.end();
}

// A non-empty string value of the body, else empty.
std::string_view string_field(const Json& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return {};
    // The view points into `body` and holds only while it lives unchanged; an empty string value
    // reads the same as a missing one.
    return it->get_ref<const std::string&>();
}

// Returns a reference to a static null for a non-object cue or a missing key, so callers can test
// the result without checking first.
const Json& field(const Json& cue, const char* key) {
    static const Json null_value;
    if (!cue.is_object()) return null_value;
    auto it = cue.find(key);
    return it == cue.end() ? null_value : *it;
}

// A missing or empty state counts as "present" here, whatever the time.
std::string_view comparison_state(const Json& cue) {
    const auto& state = field(cue, "state");
    if (state.is_string() && !state.get_ref<const std::string&>().empty()) return state.get_ref<const std::string&>();
    return "present";
}

bool state_is(const Json& cue, std::string_view wanted) {
    const auto& state = field(cue, "state");
    return state.is_string() && state.get_ref<const std::string&>() == wanted;
}

}  // namespace

Json AlignmentRequest::json() const {
    return Json{{"alignmentMode", alignment_mode}, {"language", language}, {"languageSelection", language_selection}};
}

std::string detect_lyrics_language(std::string_view lyrics) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(lyrics.data(), static_cast<int32_t>(lyrics.size())));
    // If the normalizer cannot be had or fails, the text stays as it came, so decomposed letters
    // may then go unmatched.
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(text, status);
        if (U_SUCCESS(status)) text = std::move(composed);
    }
    text.toLower(icu::Locale::getRoot());
    // Steps by code point: char32At gives a whole surrogate pair, and U16_LENGTH advances one or
    // two units.
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        if (is_vietnamese_letter(static_cast<char32_t>(c))) return "vi";
        i += U16_LENGTH(c);
    }
    // Empty lyrics, or lyrics without any table letter, give "en".
    return "en";
}

Result<AlignmentRequest> parse_alignment_request(const Json& body) {
    AlignmentRequest request;

    const auto mode = string_field(body, "alignmentMode");
    // A missing, non-string or empty mode defaults to "video".
    if (mode.empty()) {
        request.alignment_mode = "video";
    } else if (mode == "video" || mode == "reference" || mode == "legacy") {
        request.alignment_mode.assign(mode.data(), mode.size());
    } else {
        return fail("Cách căn không hợp lệ.");
    }

    const auto language = string_field(body, "language");
    if (language == "vi" || language == "en") {
        request.language = language == "vi" ? "vi" : "en";
        request.language_selection = "explicit";
    } else if (language.empty() || language == "auto") {
        // A missing "lrc" gives an empty view, so detection answers "en".
        request.language = detect_lyrics_language(string_field(body, "lrc"));
        request.language_selection = "text_hint";
    } else {
        return fail("Ngôn ngữ không hợp lệ.");
    }
    return request;
}

Result<Json> compare_with_proposal(const JsonList& base, const JsonList& final_cues) {
    std::int64_t timestamp_edits = 0, timestamp_edits_over_800ms = 0, state_edits = 0, resolved = 0;
    JsonList changed_ids;

    // Rows are paired by index: base rows past the final list's end are ignored, but a longer
    // final list, or a changed id or text at any index, fails.
    for (std::size_t i = 0; i < final_cues.size(); ++i) {
        const Json& after = final_cues[i];
        if (i >= base.size()) return fail("Bản duyệt không còn cùng phiên căn.");
        const Json& before = base[i];
        if (!json_equal(field(before, "id"), field(after, "id")) ||
            !json_equal(field(before, "text"), field(after, "text"))) {
            return fail("Bản duyệt không còn cùng phiên căn.");
        }

        const auto state_before = comparison_state(before);
        const auto state_after = comparison_state(after);
        bool timestamp_edit = false;
        // Times count only when both sides are present; 12.000 to 12.004 is no edit, while 12.0 to
        // 12.9 counts as an edit and also as one over 800 ms.
        if (state_before == "present" && state_after == "present") {
            const double d = std::fabs(json_number(field(after, "time")) - json_number(field(before, "time")));
            timestamp_edit = d > 0.005;
            timestamp_edits += timestamp_edit;
            timestamp_edits_over_800ms += d > 0.8;
        }
        const bool state_edit = state_before != state_after;
        state_edits += state_edit;
        // Because a missing state reads as "present", a pending row whose state is removed counts
        // as resolved.
        resolved += state_before == "pending" && state_after != "pending";
        // A row is listed once even when both its state and its time changed.
        if (state_edit || timestamp_edit) changed_ids.push_back(field(after, "id"));
    }

    std::int64_t lyric_rows = 0, pending_rows = 0, absent_rows = 0;
    for (const auto& cue : final_cues) {
        const auto& text = field(cue, "text");
        // A lyric row is one whose text is still non-empty after trimming white space.
        lyric_rows += text.is_string() && !trim_white_space(text.get_ref<const std::string&>()).empty();
        // Exact matches here, unlike comparison_state, so a cue without a state counts as neither
        // pending nor absent.
        pending_rows += state_is(cue, "pending");
        absent_rows += state_is(cue, "absent");
    }

    const auto changed_rows = static_cast<std::int64_t>(changed_ids.size());
    return Json{
        {"absentRows", absent_rows},
        {"changedRowIds", std::move(changed_ids)},
        {"changedRows", changed_rows},
        {"lyricRows", lyric_rows},
        {"pendingRows", pending_rows},
        {"resolved", resolved},
        {"stateEdits", state_edits},
        {"timestampEdits", timestamp_edits},
        {"timestampEditsOver800ms", timestamp_edits_over_800ms},
        {"totalRows", static_cast<std::int64_t>(final_cues.size())},
    };
}

}  // namespace veldra
