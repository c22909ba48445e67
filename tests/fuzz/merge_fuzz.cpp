// Stored cues and engine results of any shape: normalise_cues completes
// cues without touching anything else, validate_review_cues passes only cue
// lists that keep the rows and put present marks in order within the audio,
// and whatever merge_engine_result accepts keeps every locked cue exactly,
// leaves the rest unlocked and passes that validation.
//
// Input: JSON {"track": ..., "result": ...}, or (anything not starting with
// "{") bytes from which a track and a result are built, mostly well-formed so
// that merges get through.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contracts/cues.hpp"
#include "backend/contracts/lyrics.hpp"
#include "backend/contracts/merge.hpp"
#include "backend/util/json.hpp"
#include "fuzz_check.hpp"

using namespace veldra;
using namespace veldra::fuzz;

namespace {

// Pairs the stored track with the engine result. In the JSON branch, either member may be null
// when the input lacks it.
struct Input {
    Json track;
    Json result;
};

// Draws a track and result from the fuzz bytes. The counts mostly match the parsed rows, with ids
// following positions and texts copied from the rows, so that merges usually get through; small
// odds add mismatches.
class Builder {
public:
    explicit Builder(FuzzedDataProvider& in) : in_(in) {}

    Input build() {
        std::string lrc;
        static const char* kLines[] = {"la",         "la la", "Em ơi",       "  hey", "",         "[00:01.50]la",
                                       "[00:03]oh", "[ar:x]", "[offset:+250]", "[00:02.5]", "[1:00.000]end"};
        // Builds one to ten lines, each either a fixed sample or a random string of up to 12
        // bytes.
        for (int n = in_.ConsumeIntegralInRange(1, 10); n > 0; --n) {
            lrc += in_.ConsumeBool() ? std::string(pick(kLines)) : in_.ConsumeRandomLengthString(12);
            lrc += '\n';
        }
        // A failed parse gives an empty row list, so the stored and engine counts then default to
        // zero.
        JsonList rows = parse_lyrics(lrc).value_or(JsonList{});

        Json track{{"originalLrc", lrc}};
        // One time in six the flag is the integer 1 rather than a boolean, which is_bool later
        // treats as not approved.
        if (in_.ConsumeBool()) track["approved"] = in_.ConsumeIntegralInRange(0, 5) == 0 ? Json(1) : Json(in_.ConsumeBool());
        if (in_.ConsumeIntegralInRange(0, 3) == 0) track["duration"] = time();
        // One time in six the cue count is drawn from 0 to rows.size()+2, giving too few or too
        // many; otherwise it equals the row count.
        const std::size_t stored = in_.ConsumeIntegralInRange(0, 5) == 0 ? in_.ConsumeIntegralInRange<std::size_t>(0, rows.size() + 2)
                                                                        : rows.size();
        Json cues = Json::array();
        for (std::size_t n = 0; n < stored; ++n) cues.push_back(stored_cue(n, rows));
        track["cues"] = std::move(cues);

        Json result = Json::object();
        // Duration is present fifteen times in sixteen. Mostly it is a value in hundredths from 0
        // to 300, e.g. 12345 gives 123.45; one time in ten it comes from time() and may be null, a
        // string or negative.
        if (in_.ConsumeIntegralInRange(0, 15) != 0) result["duration"] = in_.ConsumeIntegralInRange(0, 9) == 0 ? time() : Json(in_.ConsumeIntegralInRange(0, 30000) / 100.0);
        result["engine"] = in_.ConsumeBool() ? "whisper" : "ctc";
        const std::size_t engine_count = in_.ConsumeIntegralInRange(0, 15) == 0 ? in_.ConsumeIntegralInRange<std::size_t>(0, rows.size() + 1)
                                                                                : rows.size();
        Json engine_rows = Json::array();
        for (std::size_t n = 0; n < engine_count; ++n) engine_rows.push_back(engine_row(n, rows));
        result["rows"] = std::move(engine_rows);
        // Cases 3 and 4 both fall to the default array. Its entries run from -1 to rows.size(), so
        // each end is out of range, and each is written either as a bare number or as {"index":
        // n}.
        switch (in_.ConsumeIntegralInRange(0, 4)) {
            case 0: break;
            case 1: result["omitted"] = nullptr; break;
            case 2: result["omitted"] = "all"; break;
            default: {
                Json omitted = Json::array();
                for (int k = in_.ConsumeIntegralInRange(0, 3); k > 0; --k) {
                    const auto n = in_.ConsumeIntegralInRange<std::int64_t>(-1, static_cast<std::int64_t>(rows.size()));
                    omitted.push_back(in_.ConsumeBool() ? Json(n) : Json{{"index", n}});
                }
                result["omitted"] = std::move(omitted);
            }
        }
        return {std::move(track), std::move(result)};
    }

private:
    // Picks a uniform element; the upper bound N-1 is inclusive.
    template <class T, std::size_t N>
    const T& pick(const T (&from)[N]) {
        return from[in_.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
    }

    // Times as stores and engines write them, and a few they should not.
    Json time() {
        // Cases 5 to 9 give valid times in hundredths up to 400. The rest give null, a string, a
        // negative value, an integer JSON number (possibly -2 or -1) or the huge 1e300.
        switch (in_.ConsumeIntegralInRange(0, 9)) {
            case 0: return nullptr;
            case 1: return "1.5";
            case 2: return -in_.ConsumeIntegralInRange(0, 500) / 100.0;
            case 3: return in_.ConsumeIntegralInRange<std::int64_t>(-2, 400);
            case 4: return 1e300;
            default: return in_.ConsumeIntegralInRange(0, 40000) / 100.0;
        }
    }

    // One cue in 31 is not an object at all. The id is 1-based, and one time in 21 it is off by
    // one. The text becomes "other" past the rows or by chance. "present" is listed twice so it is
    // drawn more often, beside an empty and an unknown state.
    Json stored_cue(std::size_t n, const JsonList& rows) {
        if (in_.ConsumeIntegralInRange(0, 30) == 0) return in_.ConsumeBool() ? Json("cue") : Json::array();
        Json cue = Json::object();
        cue["id"] = in_.ConsumeIntegralInRange(0, 20) == 0 ? Json(std::to_string(n + 2)) : Json(std::to_string(n + 1));
        cue["text"] = n < rows.size() && in_.ConsumeIntegralInRange(0, 20) != 0 ? rows[n]["text"] : Json("other");
        static const char* kStates[] = {"present", "absent", "pending", "present", "", "foo"};
        switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 0: break;
            case 1: cue["state"] = 3; break;
            default: cue["state"] = pick(kStates);
        }
        if (in_.ConsumeIntegralInRange(0, 4) != 0) cue["time"] = time();
        switch (in_.ConsumeIntegralInRange(0, 5)) {
            case 0: break;
            case 1: cue["reviewed"] = "yes"; break;
            case 2:
            case 3: cue["reviewed"] = true; break;
            default: cue["reviewed"] = false;
        }
        if (in_.ConsumeIntegralInRange(0, 4) == 0) cue["reason"] = "tapped";
        if (in_.ConsumeIntegralInRange(0, 4) == 0) cue["timingTier"] = "appearance_only";
        if (in_.ConsumeIntegralInRange(0, 6) == 0) cue["appearanceTime"] = time();
        if (in_.ConsumeIntegralInRange(0, 6) == 0) cue["confidence"] = 0.5;
        return cue;
    }

    // Engine rows use 0-based indexes, unlike the 1-based cue ids. Variants are n+1, a double and
    // -1; one row in 41 is null.
    Json engine_row(std::size_t n, const JsonList& rows) {
        if (in_.ConsumeIntegralInRange(0, 40) == 0) return nullptr;
        Json row = Json::object();
        switch (in_.ConsumeIntegralInRange(0, 30)) {
            case 0: row["index"] = n + 1; break;
            case 1: row["index"] = static_cast<double>(n); break;
            case 2: row["index"] = -1; break;
            default: row["index"] = n;
        }
        row["text"] = n < rows.size() && in_.ConsumeIntegralInRange(0, 30) != 0 ? rows[n]["text"] : Json("other");
        static const char* kStates[] = {"present", "absent", "pending", "bogus"};
        switch (in_.ConsumeIntegralInRange(0, 5)) {
            case 0: break;
            case 1: row["state"] = nullptr; break;
            default: row["state"] = pick(kStates);
        }
        if (in_.ConsumeIntegralInRange(0, 2) != 0) row["proposed_time"] = time();
        static const char* kTiers[] = {"estimated", "human_reviewed", "appearance_only", "display_transition", "other"};
        if (in_.ConsumeBool()) row["timing_tier"] = pick(kTiers);
        if (in_.ConsumeIntegralInRange(0, 5) == 0) row["reviewed"] = true;
        if (in_.ConsumeIntegralInRange(0, 3) == 0) row["confidence"] = in_.ConsumeIntegralInRange(-50, 150) / 100.0;
        if (in_.ConsumeIntegralInRange(0, 3) == 0) row["appearance_time"] = time();
        if (in_.ConsumeIntegralInRange(0, 3) == 0) row["reason"] = in_.ConsumeBool() ? "matched" : "";
        if (in_.ConsumeIntegralInRange(0, 3) == 0) row["status"] = "ok";
        return row;
    }

    FuzzedDataProvider& in_;
};

// Printed in canonical form, so the same input always reads the same in a failure message.
std::string where(const Input& input) {
    return "\ntrack " + canonical_json(input.track) + "\nresult " + canonical_json(input.result);
}

// Only a JSON boolean matches, so the integer 1 does not count as true.
bool is_bool(const Json& value, bool expected) { return value.is_boolean() && value.get<bool>() == expected; }

// A member, or null when missing: const documents must never be indexed by a
// key they lack.
const Json& member(const Json& object, const char* key) {
    // A static null, so the returned reference stays valid after the call.
    static const Json none;
    if (!object.is_object()) return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// A non-array cues member normalises to nothing, and non-object cues pass through unchanged.
// Objects must gain a non-empty string state. reviewed becomes true only when the track's approved
// is boolean true or the cue's own reviewed was; e.g. reviewed "yes" with approved 1 gives false.
// Every other key stays byte-identical, except a state that was not a non-empty string.
void check_normalised(const Input& input, const JsonList& cues) {
    const Json* stored = &member(input.track, "cues");
    if (!stored->is_array()) {
        FUZZ_CHECK(cues.empty(), where(input));
        return;
    }
    FUZZ_CHECK(cues.size() == stored->size(), where(input));
    const bool approved = is_bool(member(input.track, "approved"), true);
    for (std::size_t n = 0; n < cues.size(); ++n) {
        const Json& before = (*stored)[n];
        const Json& after = cues[n];
        const auto at = [&] { return "cue " + std::to_string(n + 1) + " " + canonical_json(after) + where(input); };
        if (!before.is_object()) {
            FUZZ_CHECK(canonical_json(after) == canonical_json(before), at());
            continue;
        }
        FUZZ_CHECK(member(after, "state").is_string() && !member(after, "state").get<std::string>().empty(), at());
        FUZZ_CHECK(is_bool(member(after, "reviewed"), approved || is_bool(member(before, "reviewed"), true)), at());
        for (const auto& [key, value] : before.items()) {
            if (key == "reviewed" || (key == "state" && !(value.is_string() && !value.get<std::string>().empty())))
                continue;
            FUZZ_CHECK(after.contains(key) && canonical_json(member(after, key.c_str())) == canonical_json(value), at());
        }
    }
}

// What a passed validation promises about the cue list.
void check_valid_cues(const JsonList& cues, const JsonList& rows, double duration, bool approving,
                      const std::string& context) {
    // prev starts at 0, so present times must be non-decreasing within [0, duration]: 1.5, 1.5, 3
    // pass, but 2 then 1 fails. Any other cue must be absent, or pending when not approving, and
    // must carry an explicit null time.
    FUZZ_CHECK(cues.size() == rows.size(), context);
    double prev = 0;
    for (std::size_t n = 0; n < cues.size(); ++n) {
        const Json& cue = cues[n];
        const auto at = [&] { return "cue " + std::to_string(n + 1) + " " + canonical_json(cue) + context; };
        FUZZ_CHECK(cue.is_object() && json_equal(member(cue, "id"), member(rows[n], "id")) &&
                       json_equal(member(cue, "text"), member(rows[n], "text")),
                   at());
        const Json& state = member(cue, "state");
        if (state == "present") {
            const Json& time = member(cue, "time");
            FUZZ_CHECK(time.is_number(), at());
            const double t = time.get<double>();
            FUZZ_CHECK(std::isfinite(t) && t >= prev && t >= 0 && t <= duration, at());
            prev = t;
        } else {
            FUZZ_CHECK(state == "absent" || (state == "pending" && !approving), at());
            FUZZ_CHECK(cue.contains("time") && member(cue, "time").is_null(), at());
        }
    }
}

// Rejected merges are not checked. An accepted one implies originalLrc is a string that parses,
// and both the final and the proposal lists match the row count.
void check_merge(const Input& input, const JsonList& normalised) {
    auto merged = merge_engine_result(input.track, input.result);
    if (!merged) return;
    const auto context = [&] { return where(input); };
    const Json& lyrics = member(input.track, "originalLrc");
    FUZZ_CHECK(lyrics.is_string(), context());
    const auto rows = parse_lyrics(lyrics.get<std::string>());
    FUZZ_CHECK(rows.has_value(), context());
    const auto& cues = merged->final_cues;
    FUZZ_CHECK(cues.size() == rows->size() && merged->proposal_cues.size() == rows->size(), context());
    for (std::size_t n = 0; n < cues.size(); ++n) {
        // Locks come from the normalised list, so a raw reviewed "yes" does not lock, and rows
        // beyond that list are never locked.
        const bool locked = n < normalised.size() && is_bool(member(normalised[n], "reviewed"), true);
        const auto at = [&] { return "row " + std::to_string(n + 1) + " " + canonical_json(cues[n]) + context(); };
        if (locked) {
            FUZZ_CHECK(canonical_json(cues[n]) == canonical_json(normalised[n]), at());
        } else {
            FUZZ_CHECK(is_bool(member(cues[n], "reviewed"), false), at());
        }
    }
    // Accepted merges must have a numeric result duration. Validation runs without approving, so
    // pending cues are allowed.
    const Json& duration = member(input.result, "duration");
    FUZZ_CHECK(duration.is_number(), context());
    check_valid_cues(cues, *rows, duration.get<double>(), false, context());
}

}  // namespace

// Input starting with "{" is read as JSON and skipped unless it is an object; any other input goes
// through the Builder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    Input input;
    if (text.starts_with("{")) {
        auto parsed = parse_json(text);
        if (!parsed || !parsed->is_object()) return 0;
        input.track = member(*parsed, "track");
        input.result = member(*parsed, "result");
    } else {
        FuzzedDataProvider in(data, size);
        input = Builder(in).build();
    }

    // Normalising first matters because its output feeds both validation and the lock check in the
    // merge.
    const JsonList normalised = normalise_cues(input.track);
    check_normalised(input, normalised);

    const Json& lyrics = member(input.track, "originalLrc");
    // A missing or non-string originalLrc is parsed as an empty string.
    if (const auto rows = parse_lyrics(lyrics.is_string() ? lyrics.get<std::string>() : std::string())) {
        const double duration = track_duration(input.track);
        // Both modes are tried; a pass while approving must also have no pending cue.
        for (bool approving : {false, true}) {
            if (validate_review_cues(normalised, *rows, duration, approving)) {
                check_valid_cues(normalised, *rows, duration, approving,
                                 approving ? " (approving)" + where(input) : where(input));
            }
        }
    }
    (void)track_playable(input.track);
    check_merge(input, normalised);
    return 0;
}
