// Generated tracks and engine proposals: whatever merge_engine_result accepts
// keeps every locked cue exactly and leaves the present marks in order within
// the audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "backend/contracts/cues.hpp"
#include "backend/contracts/lyrics.hpp"
#include "backend/contracts/merge.hpp"
#include "backend/util/json.hpp"

namespace veldra {
namespace {

// One seeded mt19937 feeds every draw, so the order of calls fixes each generated case; adding or
// moving a single draw changes every case after it.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    // Both ends are inclusive, so between(0, 2) can give 0, 1 or 2; real draws from the half-open
    // range [lo, hi).
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

    // A time as an integer or as a fraction, as engines and stores write both.
    Json time(double lo, double hi) {
        const double t = real(lo, hi);
        // About 30% of times are cut to a whole number and the rest are rounded to three decimals.
        // For example, 12.34567 gives either 12 or 12.346; floor sends -2.3 to -3.
        if (chance(0.3)) return Json(static_cast<std::int64_t>(std::floor(t)));
        return Json(std::round(t * 1000) / 1000);
    }

    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(between(0, static_cast<int>(from.size()) - 1))];
    }

private:
    std::mt19937 rng_;
};

// A stored track and the engine result that is merged into it.
struct Generated {
    Json track;
    Json result;
};

Generated generate(Generator& g) {
    // Repeated texts make sure rows are told apart by position, not text.
    static const std::vector<std::string> texts{"la", "la la", "oh", "Em ơi", "  hey", ""};
    // The lyrics always start with "first", then get n - 1 more picked lines, so they hold 1 to 10
    // lines.
    std::string lrc = "first\n";
    for (int n = g.between(1, 10); n > 1; --n) lrc += g.pick(texts) + "\n";
    // The engine answers the rows the lyrics parse into.
    std::vector<std::string> lines;
    // Rows are counted from what parse_lyrics returns, not from the lines written, so the engine
    // answers exactly the parsed rows.
    const JsonList parsed = parse_lyrics(lrc).value();
    for (const auto& row : parsed) lines.push_back(row["text"].get<std::string>());
    const int rows = static_cast<int>(lines.size());

    Json track{{"originalLrc", lrc}, {"media", "m.mp4"}};
    const bool approved = g.chance(0.12);
    if (approved) track["approved"] = true;

    // Stored cues: locked marks mostly in order, now and then out of order.
    Json cues = Json::array();
    // The mark grows across locked, timed cues. A 5% backward step of up to 5 makes marks out of
    // order or negative; the rounded branch keeps negatives, while the floor branch clamps them to
    // 0.
    double mark = 0;
    // 90% of tracks store one cue per row. The rest store 0 to rows + 2 cues, and any beyond the
    // lyrics get the text "extra".
    const int stored = g.chance(0.9) ? rows : g.between(0, rows + 2);
    for (int n = 0; n < stored; ++n) {
        Json cue{{"id", std::to_string(n + 1)}, {"text", n < rows ? lines[n] : "extra"}};
        const bool locked = approved || g.chance(0.35);
        if (locked) {
            // On approved tracks only half the locked cues carry reviewed, so the lock there comes
            // from approval alone.
            if (!approved || g.chance(0.5)) cue["reviewed"] = true;
            if (g.chance(0.75)) {
                mark += g.chance(0.05) ? -g.real(0, 5) : g.real(0, 8);
                cue["time"] = g.chance(0.5) ? Json(std::round(mark * 100) / 100)
                                            : Json(std::max(0.0, std::floor(mark)));
                if (g.chance(0.7)) cue["state"] = "present";
            } else {
                cue["state"] = "absent";
                cue["time"] = nullptr;
            }
            if (g.chance(0.3)) cue["reason"] = "tapped";
            if (g.chance(0.2)) cue["confidence"] = 0.5;
            // Left by an earlier merge; a lock keeps it as it is.
            if (g.chance(0.2)) cue["timingTier"] = "appearance_only";
        } else {
            cue["reviewed"] = false;
            cue["state"] = g.pick(std::vector<std::string>{"pending", "present", "absent", "foo"});
            cue["time"] = g.chance(0.5) ? g.time(0, 60) : Json();
        }
        cues.push_back(std::move(cue));
    }
    track["cues"] = std::move(cues);
    const JsonList normalised = normalise_cues(track);
    // Locks are read from normalise_cues, not from the raw cues, so the test judges rows the way
    // the merge sees them; an index past the normalised list counts as unlocked.
    const auto is_locked = [&](int n) {
        return n < static_cast<int>(normalised.size()) && normalised[n].value("reviewed", false) == true;
    };

    // Mostly long enough for the locked marks, sometimes too short.
    const double duration = g.chance(0.85) ? mark + g.real(0, 30) : g.real(0, std::max(mark, 0.0) + 1);
    // One duration in five is rounded up to an integer, which checks integer and fractional
    // durations alike.
    Json result{{"duration", g.chance(0.2) ? Json(static_cast<std::int64_t>(std::ceil(duration))) : Json(duration)},
                {"engine", g.pick(std::vector<std::string>{"whisper", "ctc"})}};
    Json engine_rows = Json::array();
    Json omitted = Json::array();
    // An empty pick leaves the key out, and "null" writes a JSON null.
    static const std::vector<std::string> states{"", "null", "present", "absent", "pending"};
    static const std::vector<std::string> tiers{"", "estimated", "appearance_only", "display_transition",
                                                "human_reviewed", "other"};
    for (int n = 0; n < rows; ++n) {
        Json row{{"index", n}, {"text", lines[n]}};
        // About 0.3% of rows get a wrong index.
        if (g.chance(0.003)) row["index"] = n + 1;
        const auto& state = g.pick(states);
        if (state == "null") row["state"] = nullptr;
        else if (!state.empty()) row["state"] = state;
        const bool goes_omitted = g.chance(0.1);
        // An omitted entry is either a bare index or an object holding an index.
        if (goes_omitted) omitted.push_back(g.chance(0.5) ? Json(n) : Json{{"index", n}});
        const bool absent = state == "absent" || goes_omitted;
        // Rows that are absent or omitted get a time only 2% of the time, which gives the merge
        // the conflicting combination.
        if (g.chance(absent ? 0.02 : 0.7)) {
            // Mostly inside the audio, some before its start or after its end.
            row["proposed_time"] = g.time(-3, duration * 1.2 + 1);
        }
        const auto& tier = g.pick(tiers);
        // The human_reviewed tier goes mostly on locked rows, and on 5% of the others.
        if (!tier.empty() && (tier != "human_reviewed" || is_locked(n) || g.chance(0.05))) row["timing_tier"] = tier;
        if (is_locked(n) ? g.chance(0.3) : g.chance(0.01)) row["reviewed"] = true;
        if (g.chance(0.3)) row["confidence"] = g.real(-0.5, 1.5);
        if (g.chance(0.3)) row["appearance_time"] = g.time(-2, duration + 5);
        if (g.chance(0.3)) row["reason"] = g.pick(std::vector<std::string>{"", "matched"});
        if (g.chance(0.3)) row["status"] = "ok";
        engine_rows.push_back(std::move(row));
    }
    result["rows"] = std::move(engine_rows);
    // An empty omitted list is still written half the time, so the key being present and absent
    // are both covered.
    if (!omitted.empty() || g.chance(0.5)) result["omitted"] = std::move(omitted);
    return {std::move(track), std::move(result)};
}

// A refusal passes if it equals one of the fixed messages or starts with the prefix that is
// followed by a row number.
bool known_refusal(const std::string& message) {
    static const std::vector<std::string> exact{
        "Kết quả tham chiếu thiếu thời lượng.",
        "Kết quả tham chiếu khác lời hoặc thứ tự.",
        "Bộ căn gán nhãn đã duyệt cho dòng chưa được bạn duyệt.",
        "Mốc đã duyệt không phù hợp audio này.",
        "Phải giữ nguyên lời và thứ tự.",
        "Trạng thái dòng không hợp lệ.",
        "Dòng vắng hoặc chưa rõ phải để trống mốc.",
        "Dòng chưa rõ không thể khóa.",
    };
    for (const auto& m : exact) {
        if (message == m) return true;
    }
    return message.starts_with("Bộ căn vừa đánh dấu câu vắng vừa gán giờ ở dòng ");
}

TEST(MergeProperty, LockedCuesKeptAndPresentMarksOrderedWithinTheAudio) {
    // A fixed seed makes a failing case come back under the same case number.
    Generator g(20240611);
    constexpr int kCases = 4000;
    int accepted = 0;
    int accepted_with_locked_mark = 0;
    int demoted_marks = 0;
    for (int i = 0; i < kCases; ++i) {
        const auto [track, result] = generate(g);
        // Written out only when a check fails.
        const auto where = [&, i] {
            return "\ncase " + std::to_string(i) + "\ntrack " + canonical_json(track) + "\nresult " +
                   canonical_json(result);
        };
        auto merged = merge_engine_result(track, result);
        if (!merged) {
            // Refusing is allowed, but only with a known message; any other error fails the test.
            EXPECT_TRUE(known_refusal(merged.error().message)) << merged.error().message << where();
            continue;
        }
        ++accepted;
        // The stored track is normalised again here so locked cues can be compared with what they
        // were before merging.
        const JsonList normalised = normalise_cues(track);
        const auto& cues = merged->final_cues;
        const std::size_t rows = result["rows"].size();
        // There is exactly one final cue and one proposal cue per engine row, even when the track
        // stored fewer or more cues.
        ASSERT_EQ(cues.size(), rows) << where();
        ASSERT_EQ(merged->proposal_cues.size(), rows) << where();

        bool locked_mark = false;
        for (std::size_t n = 0; n < rows; ++n) {
            const bool was_locked = n < normalised.size() && normalised[n]["reviewed"] == true;
            if (was_locked) {
                // Comparing canonical text makes a locked cue match in every field and number
                // kind, including a leftover timingTier.
                EXPECT_EQ(canonical_json(cues[n]), canonical_json(normalised[n])) << "row " << n + 1 << where();
                locked_mark = locked_mark || cues[n]["state"] == "present";
            } else {
                EXPECT_EQ(cues[n]["reviewed"], false) << "row " << n + 1 << where();
            }
            // This counts unlocked rows the proposal marked present that ended up pending in the
            // final cues.
            if (!was_locked && merged->proposal_cues[n]["state"] == "present" && cues[n]["state"] == "pending") {
                ++demoted_marks;
            }
        }
        accepted_with_locked_mark += locked_mark ? 1 : 0;

        // get<double> reads integer durations as well as fractional ones.
        const double duration = result["duration"].get<double>();
        // Starting prev at 0 also holds the first present mark to 0 or more. Only present cues are
        // checked, and equal times count as in order.
        double prev = 0;
        for (std::size_t n = 0; n < rows; ++n) {
            if (cues[n]["state"] != "present") continue;
            ASSERT_TRUE(cues[n]["time"].is_number()) << "row " << n + 1 << where();
            const double t = cues[n]["time"].get<double>();
            EXPECT_GE(t, prev) << "row " << n + 1 << where();
            EXPECT_GE(t, 0.0) << "row " << n + 1 << where();
            EXPECT_LE(t, duration) << "row " << n + 1 << where();
            prev = t;
        }
    }
    // The check means something only when many proposals get through, with
    // locked marks to respect and unlocked ones to put in order.
    EXPECT_GE(accepted, kCases / 3);
    // Without enough accepted cases that have locked marks and demoted marks, the checks above
    // would pass without testing anything.
    EXPECT_GE(accepted_with_locked_mark, kCases / 10);
    EXPECT_GE(demoted_marks, kCases / 10);
    // The printed counts show how close each threshold is.
    std::cout << "accepted " << accepted << " of " << kCases << ", " << accepted_with_locked_mark
              << " with a locked mark, " << demoted_marks << " marks demoted\n";
}

}  // namespace
}  // namespace veldra
