/*
 * Merges an alignment engine's result into a track's cues. merge_engine_result parses the track's
 * lyrics, checks the result's shape, and builds one proposal cue per lyric row through engine_cue,
 * which rejects rows whose index, text, state, time or reviewed claim do not fit. The final list
 * starts as that proposal with every locked cue put back as stored. A backward sweep finds each
 * row's earliest later locked time, and a forward pass turns unlocked marks that break the order
 * into pending ones, while a locked mark that breaks it fails the whole merge.
 */
#include "backend/contracts/merge.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contracts/cue_json.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/contracts/lyrics.hpp"

namespace veldra {

using namespace cue_json;

namespace {

bool known_state(const Json& value) {
    return is_text(value, "absent") || is_text(value, "present") || is_text(value, "pending");
}

bool known_tier(const Json& value) {
    return is_text(value, "estimated") || is_text(value, "human_reviewed") || is_text(value, "appearance_only") ||
           is_text(value, "display_transition");
}

// Optional engine keys: a null counts as missing.
bool given(const Json& value) { return !value.is_null(); }

// The omitted set as one flag per lyric row.
Result<std::vector<bool>> read_omitted(const Json& omitted, std::size_t row_count) {
    // Every row starts as not omitted; a missing or null list means none are omitted.
    std::vector<bool> flags(row_count, false);
    if (!given(omitted)) return flags;
    if (!omitted.is_array()) return fail("Danh sách câu vắng của bộ căn không hợp lệ.");
    for (const auto& element : omitted) {
        // Elements may be plain indices or objects carrying "index". A repeated index just sets
        // the same flag again, while an out-of-range one fails.
        const Json& index = element.is_object() ? field(element, "index") : element;
        std::uint64_t n = 0;
        if (!non_negative_integer(index, n) || n >= row_count) return fail("Danh sách câu vắng không hợp lệ.");
        flags[n] = true;
    }
    return flags;
}

// The engine's row n turned into a cue over lyric row n (checks first).
Result<Json> engine_cue(const Json& engine_row, std::size_t n, const Json& lyric_row, bool omitted,
                        const JsonList& locked, const Json& engine, double duration) {
    std::uint64_t index = 0;
    // Row n must carry index n and exactly the lyric row's text, so the engine cannot reorder or
    // edit lines.
    if (!non_negative_integer(field(engine_row, "index"), index) || index != n ||
        !json_equal(field(engine_row, "text"), field(lyric_row, "text"))) {
        return fail("Kết quả tham chiếu khác lời hoặc thứ tự.");
    }
    const Json& state = field(engine_row, "state");
    if (given(state) && !known_state(state)) return fail("Bộ căn trả trạng thái không hợp lệ.");
    const Json& proposed = field(engine_row, "proposed_time");
    // Only validity is checked here; the time itself is copied from proposed.
    double unused = 0;
    if (given(proposed) && !finite_number(proposed, unused)) return fail("Bộ căn trả mốc không hợp lệ.");
    const bool has_time = given(proposed);

    // A row is absent when the engine says so or lists it as omitted, and an absent row may not
    // also carry a time.
    const bool absent = is_text(state, "absent") || omitted;
    if (absent && has_time) {
        return fail("Bộ căn vừa đánh dấu câu vắng vừa gán giờ ở dòng " + std::to_string(n + 1) +
                    ". Mốc đã duyệt được giữ lại.");
    }
    const Json& tier = field(engine_row, "timing_tier");
    // A reviewed claim is accepted only for a row the track already has locked; the cue is still
    // written with reviewed false.
    if (is_true(field(engine_row, "reviewed")) || is_text(tier, "human_reviewed")) {
        if (n >= locked.size() || !is_locked(locked[n])) {
            return fail("Bộ căn gán nhãn đã duyệt cho dòng chưa được bạn duyệt.");
        }
    }

    // The cue starts as a copy of the lyric row, keeping its id and text.
    Json cue = lyric_row;
    cue["time"] = has_time ? proposed : Json();
    // A time always means present; without one the row is absent or else pending.
    cue["state"] = has_time ? "present" : absent ? "absent" : "pending";
    cue["reviewed"] = false;
    const Json& reason = field(engine_row, "reason");
    const Json& status = field(engine_row, "status");
    // The reason falls back to the engine's status text, then to an empty string.
    cue["reason"] = non_empty_text(reason) ? reason : status.is_string() ? status : Json("");
    cue["engine"] = engine;
    cue["timingTier"] = known_tier(tier) ? tier : Json();
    const Json& confidence = field(engine_row, "confidence");
    if (confidence.is_number()) {
        // The bounds are written as integers; a value inside keeps its own kind.
        const double c = confidence.get<double>();
        // Example: 1.7 becomes 1 and -0.2 becomes 0, while 0.35 is copied as sent.
        cue["confidence"] = c < 0 ? Json(0) : c > 1 ? Json(1) : confidence;
    }
    const Json& appearance = field(engine_row, "appearance_time");
    double a = 0;
    // An appearance time is kept only for an untimed appearance-only row, and only within [0,
    // duration].
    if (!has_time && is_text(tier, "appearance_only") && finite_number(appearance, a) && a >= 0 && a <= duration) {
        cue["appearanceTime"] = appearance;
    }
    return cue;
}

}  // namespace

Result<MergedCues> merge_engine_result(const Json& track, const Json& result) {
    auto parsed = parse_lyrics(text_or_empty(field(track, "originalLrc")));
    if (!parsed) return fail(std::move(parsed.error()));
    const JsonList& rows = *parsed;
    // These are the track's stored cues as normalise_cues gives them; is_locked decides which must
    // be kept exactly.
    const JsonList locked = normalise_cues(track);

    const Json& engine_rows = field(result, "rows");
    if (!engine_rows.is_array()) return fail("Kết quả tham chiếu thiếu dòng.");
    double duration = 0;
    if (!finite_number(field(result, "duration"), duration) || duration < 0) {
        return fail("Kết quả tham chiếu thiếu thời lượng.");
    }
    // The engine must return exactly one row per parsed lyric row.
    if (engine_rows.size() != rows.size()) return fail("Kết quả tham chiếu thiếu dòng.");
    auto omitted = read_omitted(field(result, "omitted"), rows.size());
    if (!omitted) return fail(std::move(omitted.error()));

    const Json& engine = field(result, "engine");
    JsonList proposal;
    proposal.reserve(rows.size());
    for (std::size_t n = 0; n < rows.size(); ++n) {
        auto cue = engine_cue(engine_rows[n], n, rows[n], (*omitted)[n], locked, engine, duration);
        if (!cue) return fail(std::move(cue.error()));
        proposal.push_back(std::move(*cue));
    }

    // Locked cues go back exactly as the reviewer left them.
    JsonList cues = proposal;
    // is_kept marks the rows replaced by a locked cue; the passes below never alter those rows.
    std::vector<bool> is_kept(cues.size(), false);
    for (std::size_t n = 0; n < std::min(cues.size(), locked.size()); ++n) {
        if (is_locked(locked[n])) {
            cues[n] = locked[n];
            is_kept[n] = true;
        }
    }

    // later[n]: the earliest locked present mark after n. Locked cues never
    // change in the order pass, so one backward sweep gives every minimum.
    std::vector<double> later(cues.size(), std::numeric_limits<double>::infinity());
    // Example: locked present times of 30 at row 2 and 20 at row 3 give later[2] = 20 and later[1]
    // = later[0] = 20, while the last row's entry stays infinite.
    for (std::size_t m = cues.size(); m-- > 1;) {
        later[m - 1] = later[m];
        double t = 0;
        if (is_kept[m] && is_text(field(cues[m], "state"), "present") && finite_number(field(cues[m], "time"), t)) {
            later[m - 1] = std::min(later[m - 1], t);
        }
    }

    // prev is the last accepted present time; starting below zero lets a first mark at 0 pass.
    double prev = -1;
    for (std::size_t n = 0; n < cues.size(); ++n) {
        Json& cue = cues[n];
        const Json& time = field(cue, "time");
        if (!is_kept[n] && is_text(field(cue, "timingTier"), "appearance_only") &&
            (time.is_number() || field(cue, "appearanceTime").is_number())) {
            // An appearance-only mark says when the caption showed, never when
            // the line starts. Like the engine's own appearance_time, it is
            // kept only when it lies within the audio.
            double t = 0;
            if (finite_number(time, t) && t >= 0 && t <= duration) cue["appearanceTime"] = time;
            cue["time"] = nullptr;
            cue["state"] = "pending";
            cue["reason"] = "caption_visibility_without_activation";
        }
        if (!is_text(field(cue, "state"), "present")) continue;
        double t = 0;
        // A present mark stays only if it is finite, within the audio, no earlier than the
        // previous kept mark and no later than any locked mark after it; equal times are allowed.
        if (finite_number(field(cue, "time"), t) && t >= prev && t >= 0 && t <= later[n] && t <= duration) {
            prev = t;
        } else if (is_kept[n]) {
            // A locked mark that is out of order or outside this audio's duration fails the merge
            // instead of being changed.
            return fail("Mốc đã duyệt không phù hợp audio này.");
        } else {
            cue["time"] = nullptr;
            cue["state"] = "pending";
            cue["reason"] = "Mâu thuẫn với mốc đã khóa";
        }
    }

    // The final list is validated, while the proposal is returned as built.
    VD_TRY(validate_review_cues(cues, rows, duration, false));
    return MergedCues{std::move(cues), std::move(proposal)};
}

}  // namespace veldra
