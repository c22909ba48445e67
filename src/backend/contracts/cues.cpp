/*
 * Completes the stored cues of a track, checks timed row lists and reviewed cue lists against
 * lyric rows, and answers whether a track is busy, complete or playable. `draft_complete` chains
 * the pieces: `parse_lyrics` gives the rows, `normalise_cues` fills in the state and the lock, and
 * `validate_review_cues` checks them with approving set. The draft is then complete only when
 * every row has a timed present cue.
 */
#include "backend/contracts/cues.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "backend/contracts/cue_json.hpp"
#include "backend/contracts/lyrics.hpp"

namespace veldra {

using namespace cue_json;

namespace {

// `i` is one-based, as the callers pass `i + 1`.
std::string row_time_message(std::size_t i) {
    return "Mốc dòng " + std::to_string(i) + " không hợp lệ hoặc sai thứ tự.";
}

}  // namespace

// A missing or non-array "cues" gives an empty list. A missing, empty or non-string state becomes
// "present" when "time" is a number and "pending" otherwise. An approved track marks every object
// cue reviewed.
JsonList normalise_cues(const Json& track) {
    const Json& cues = field(track, "cues");
    if (!cues.is_array()) return {};
    const bool approved = is_true(field(track, "approved"));
    JsonList out = cues.get<JsonList>();
    for (auto& cue : out) {
        // Anything but an object is left for the validators to refuse.
        if (!cue.is_object()) continue;
        if (!non_empty_text(field(cue, "state"))) {
            cue["state"] = field(cue, "time").is_number() ? "present" : "pending";
        }
        const bool own = is_true(field(cue, "reviewed"));
        cue["reviewed"] = own || approved;
    }
    return out;
}

// Times must be finite, rise or stay equal from 0, and stay at or below `duration`; since `prev`
// starts at 0, a negative first time is refused. With `reference`, each row's text and id must
// equal the row at the same index.
Status validate_timed_rows(const JsonList& rows, double duration, const JsonList* reference) {
    if (rows.empty() || rows.size() > kMaxLyricRows) return fail("LRC không có mốc thời gian hợp lệ.");
    if (reference && reference->size() != rows.size()) return fail("Số dòng lời đã thay đổi.");
    double prev = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Json& row = rows[i];
        double t = 0;
        if (!finite_number(field(row, "time"), t) || t < prev || t > duration) {
            return fail(row_time_message(i + 1));
        }
        if (reference) {
            const Json& ref = (*reference)[i];
            if (!json_equal(field(row, "text"), field(ref, "text")) ||
                !json_equal(field(row, "id"), field(ref, "id"))) {
                return fail("Phải giữ nguyên lời và thứ tự.");
            }
        }
        prev = t;
    }
    return {};
}

// Only present cues take part in the ordering; absent and pending cues leave `prev` unchanged. For
// example, present at 5, then absent, then present at 3 refuses the third row. `prev` starts at
// -1, so a first time of 0 passes.
Status validate_review_cues(const JsonList& cues, const JsonList& rows, double duration, bool approving) {
    if (cues.size() != rows.size()) return fail("Số dòng lời đã thay đổi.");
    double prev = -1;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const Json& cue = cues[i];
        const Json& row = rows[i];
        if (!json_equal(field(cue, "id"), field(row, "id")) || !json_equal(field(cue, "text"), field(row, "text"))) {
            return fail("Phải giữ nguyên lời và thứ tự.");
        }
        const std::string_view state = text_or_empty(field(cue, "state"));
        if (state == "present") {
            double t = 0;
            if (!finite_number(field(cue, "time"), t) || t > duration || t < 0 || t < prev) {
                return fail(row_time_message(i + 1));
            }
            prev = t;
        } else if (state == "absent" || state == "pending") {
            // The key must be there: a missing "time" is refused too.
            if (!cue.is_object() || !cue.contains("time") || !cue.at("time").is_null()) {
                return fail("Dòng vắng hoặc chưa rõ phải để trống mốc.");
            }
            if (state == "pending") {
                // Approving refuses any pending cue, even before the lock test.
                if (approving) return fail("Dòng " + std::to_string(i + 1) + " chưa xác định.");
                // After `normalise_cues` on an approved track every cue is reviewed, so a pending
                // cue there is refused by this line.
                if (is_true(field(cue, "reviewed"))) return fail("Dòng chưa rõ không thể khóa.");
            }
        } else {
            return fail("Trạng thái dòng không hợp lệ.");
        }
    }
    return {};
}

// A missing or non-string status counts as not busy.
bool track_busy(const Json& track) {
    if (!track.is_object()) return false;
    auto status = track.find("status");
    if (status == track.end() || !status->is_string()) return false;
    const auto& s = status->get_ref<const std::string&>();
    return s == "queued" || s == "downloading" || s == "aligning";
}

// A zero, negative or unreadable duration becomes infinity, which leaves cue times without an
// upper bound.
double track_duration(const Json& track) {
    const double seconds = json_number(field(track, "duration"));
    // NaN fails the test too and so reads as unknown.
    return seconds > 0 ? seconds : std::numeric_limits<double>::infinity();
}

// A cue counts when its time is a number and its state is missing, non-string, empty or "present".
JsonList timed_present_cues(const Json& track) {
    const Json& cues = field(track, "cues");
    JsonList out;
    if (!cues.is_array()) return out;
    for (const auto& cue : cues) {
        if (!field(cue, "time").is_number()) continue;
        const Json& state = field(cue, "state");
        if (!state.is_string() || state.get_ref<const std::string&>().empty() || is_text(state, "present")) {
            out.push_back(cue);
        }
    }
    return out;
}

// Absent cues keep a null time and so are not counted. For example, three rows with one absent cue
// give 2 != 3, and the draft is incomplete.
bool draft_complete(const Json& track) {
    auto rows = parse_lyrics(text_or_empty(field(track, "originalLrc")));
    if (!rows) return false;
    if (!validate_review_cues(normalise_cues(track), *rows, track_duration(track), true)) return false;
    return timed_present_cues(track).size() == rows->size();
}

// A track needs non-empty media and no running job; after that, approval alone is enough, and
// otherwise the draft must be complete.
bool track_playable(const Json& track) {
    if (!non_empty_text(field(track, "media")) || track_busy(track)) return false;
    if (is_true(field(track, "approved"))) return true;
    return draft_complete(track);
}

}  // namespace veldra
