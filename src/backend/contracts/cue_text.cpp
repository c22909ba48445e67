#include "backend/contracts/cue_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "backend/contracts/lyrics.hpp"
#include "backend/util/canonical_text.hpp"
#include "backend/util/json.hpp"

namespace veldra {

namespace {

// Every reading below takes text proven canonical: strings in the writer's
// escapes, numbers finite, no white space, no duplicate keys.

bool is_string(std::string_view value) { return !value.empty() && value.front() == '"'; }
bool is_number(std::string_view value) {
    return !value.empty() && (value.front() == '-' || (value.front() >= '0' && value.front() <= '9'));
}

// A number literal as Json's get<double>() reads it: integers convert with
// rounding to nearest, as from_chars reads the decimal text.
std::optional<double> number_of(std::string_view value) {
    if (const auto plain = short_decimal_value(value)) return plain;
    double out = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(out)) return std::nullopt;
    return out;
}

// The cue fields the flags read, in the order of their slots.
constexpr std::string_view kCueKeys[] = {"id", "state", "text", "time"};
enum CueSlot : std::size_t { kId, kState, kText, kTime };

std::optional<std::string_view> member(const std::vector<TextMember>& members, std::string_view key) {
    return find_member(members, key);
}

// Storage kept by each thread between tracks.
struct Scratch {
    std::string lyrics;
    std::string text;
    LyricRows rows;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// What one unusually large track left in the scratch is not kept for the
// thread's lifetime.
void trim(Scratch& s) {
    constexpr std::size_t kKeepBytes = 1u << 20;
    constexpr std::size_t kKeepLines = 1u << 14;
    if (s.lyrics.capacity() > kKeepBytes) std::string().swap(s.lyrics);
    if (s.text.capacity() > kKeepBytes) std::string().swap(s.text);
    if (s.rows.lines.capacity() > kKeepLines) s.rows = LyricRows();
}

// track_duration.
std::optional<double> duration_of(std::optional<std::string_view> value, std::string& buffer) {
    double seconds = 0;
    if (value && is_number(*value)) {
        auto n = number_of(*value);
        if (!n) return std::nullopt;
        seconds = *n;
    } else if (value && is_string(*value)) {
        canonical_string_into(*value, buffer);
        seconds = parse_float_literal(buffer).value_or(0);
    }
    return seconds > 0 ? seconds : std::numeric_limits<double>::infinity();
}

// draft_complete. With approving set, the review check refuses every pending
// cue, and an absent one (time null) is not counted as timed: the draft is
// complete exactly when each lyric row has a cue, in order, with the row's id
// and text, a present or unset state, and a time in [0, duration] that never
// goes back.
std::optional<bool> complete_from_text(const std::vector<TextMember>& members, const ElementFields& taken) {
    auto& s = scratch();
    const auto lyrics = member(members, "originalLrc");
    if (lyrics && is_string(*lyrics)) {
        canonical_string_into(*lyrics, s.lyrics);
    } else {
        s.lyrics.clear();
    }
    if (!read_lyric_rows(s.lyrics, s.rows)) return false;
    const auto& rows = s.rows.rows;

    const auto duration = duration_of(member(members, "duration"), s.text);
    if (!duration) return std::nullopt;
    const auto cues = member(members, "cues");
    if (!cues || !cues->starts_with('[')) return false;  // read as no cues, never a row's count
    if (!taken.found) return std::nullopt;                 // cues the check only walked past

    std::size_t count = 0;
    double prev = -1;
    bool complete = true;
    bool readable = true;
    // Whether the cue of the count-th row (counting from 1) agrees with it.
    const auto cue_fits = [&](const auto& row, std::string_view id, std::string_view text, std::string_view time,
                              std::string_view state) {
        char digits[24];
        const auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, count);
        const std::string_view want_id(digits, static_cast<std::size_t>(digits_end - digits));
        if (!is_string(id) || id.substr(1, id.size() - 2) != want_id) return false;
        if (!is_string(text)) return false;
        const auto text_body = text.substr(1, text.size() - 2);
        if (text_body.find('\\') == std::string_view::npos) {
            if (text_body != row.text) return false;
        } else {
            canonical_string_into(text, s.text);
            if (s.text != row.text) return false;
        }
        if (is_string(state) && state != R"("")" && state != R"("present")") return false;
        if (!is_number(time)) return false;
        const auto t = number_of(time);
        if (!t) return readable = false;
        if (*t < 0 || *t < prev || *t > *duration) return false;
        prev = *t;
        return true;
    };
    // The cues' fields as the check took them.
    for (std::size_t i = 0; i < taken.elements; ++i) {
        if (i == taken.first_other || count >= rows.size()) {
            complete = false;
            break;
        }
        const auto& row = rows[count++];
        const auto cue = taken.of(i);
        if (!cue_fits(row, cue[kId], cue[kText], cue[kTime], cue[kState])) {
            complete = false;
            break;
        }
    }
    if (!readable) return std::nullopt;
    return complete && count == rows.size();
}

}  // namespace

ElementFields flag_cue_fields() {
    ElementFields fields;
    fields.array = "cues";
    fields.fields = kCueKeys;
    return fields;
}

std::optional<TrackFlags> track_flags_from_text(const std::vector<TextMember>& members, const ElementFields& cues) {
    const auto complete = complete_from_text(members, cues);
    trim(scratch());
    if (!complete) return std::nullopt;
    // track_playable.
    const auto media = member(members, "media");
    const auto status = member(members, "status");
    const bool busy = status && (*status == R"("queued")" || *status == R"("downloading")" || *status == R"("aligning")");
    const auto approved = member(members, "approved");
    const bool playable = media && is_string(*media) && media->size() > 2 && !busy &&
                          ((approved && *approved == "true") || *complete);
    return TrackFlags{playable, *complete};
}

}  // namespace veldra
