/*
 * Builds random track JSON for tests of the summary flags. complete_draft makes a draft whose cues
 * pair one for one, in order, with its lyric rows, with ids "1", "2" and so on, and marks that
 * never go down and stay within the duration. flag_changes holds a fixed list of single edits,
 * each tagged with whether such a draft should still be complete after it. odd_track applies zero
 * to three of these edits, skipping any whose inputs an earlier edit removed. All randomness comes
 * from the RandomJson the caller passes in, and the change list is built once and shared.
 */
#pragma once
// Tracks for the summary flags (draft_complete, track_playable): a complete
// draft, and changes that each touch one rule of the flags, alone or mixed.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "backend/util/json.hpp"
#include "backend/util/random_json.hpp"

namespace veldra::test {

// Row i's lyric text: what the writer escapes included, but no line break,
// which would split the row.
inline std::string row_text(RandomJson& r, int i) {
    // The row number leads the text, and the random suffix is drawn only when r.chance(40) holds.
    std::string text = "dòng " + std::to_string(i) + (r.chance(40) ? r.text(6) : "");
    for (auto& c : text) {
        // Both CR and LF are replaced, so a CRLF inside the suffix becomes two spaces and the cue
        // text still equals exactly one lyric row.
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// A complete draft of `rows` rows, playable once it has media; plain or LRC
// lyrics, marks as integers or doubles, cues with fields the flags skip.
inline Json complete_draft(RandomJson& r, int rows) {
    // The lyric form is chosen once per draft. In LRC form every row gets a time tag, and blank
    // lines or a header may appear; otherwise rows are bare text lines.
    const bool lrc = r.chance(30);
    // Some drafts start with the byte order mark, and prepend_line keeps inserted lines after it.
    std::string lyrics = r.chance(10) ? "\xEF\xBB\xBF" : "";
    // The header line is expected to add no row, as the "lyrics with a metadata line" change,
    // marked to stay complete, also assumes.
    if (lrc && r.chance(30)) lyrics += "[ar:someone]\n";
    Json cues = Json::array();
    // The first mark is a whole number drawn from r.below(3), so it can be stored as an integer
    // below.
    double time = r.below(3);
    for (int i = 0; i < rows; ++i) {
        const std::string text = row_text(r, i);
        // Tags are built from the row index: i = 3 gives "[00:03.50]" and i = 12 gives
        // "[00:12.50]". These tag times are independent of the cue marks.
        if (lrc) lyrics += "[00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".50]";
        // Rows end with CRLF now and then, so both endings appear in drafts that must stay
        // complete.
        lyrics += text + (r.chance(10) ? "\r\n" : "\n");
        // An extra blank line after an LRC row must not count as a row if the draft is to stay
        // complete.
        if (lrc && r.chance(10)) lyrics += "\n";
        // The id is the 1-based row number as text. Changes such as "id another row's" and "id
        // padded" rely on cue 0 having id "1".
        Json cue{{"id", std::to_string(i + 1)}, {"text", text}};
        // A whole mark as an integer or as a double (1 and 1.0).
        cue["time"] = time == std::floor(time) && r.chance(50) ? Json(static_cast<std::int64_t>(time)) : Json(time);
        // State is "present", empty, or absent altogether. The change list treats all three as
        // present, since "state empty text" and "state missing" keep the draft complete.
        if (r.chance(80)) cue["state"] = r.chance(80) ? "present" : "";
        if (r.chance(60)) cue["reviewed"] = r.chance(50);
        // confidence, reason and appearanceTime are fields the flags skip, filled with varied
        // types so that they are seen to have no effect.
        if (r.chance(40)) cue["confidence"] = r.chance(50) ? Json(1) : Json(0.87);
        if (r.chance(30)) cue["reason"] = r.text(5);
        if (r.chance(20)) cue["appearanceTime"] = r.chance(50) ? Json(nullptr) : Json(time - 0.4);
        cues.push_back(std::move(cue));
        // A step of 0 gives equal neighbouring marks, which must still count as in order. Steps of
        // 2.5 or 3.217 make later marks fractional.
        time += r.pick(std::vector<double>{0, 1, 2.5, 3.217});
    }
    // status "ready" and a media path are set so a complete draft can also be playable. Changes in
    // the last group of the list alter only these fields.
    Json track{{"id", "t"}, {"media", "/m/a.mp3"}, {"status", "ready"}, {"originalLrc", lyrics}, {"cues", cues}};
    // time already holds the last mark plus one more step, so either choice lies past the last
    // mark. For example, a last mark of 5.5 and a step of 3.217 give time 8.717, and the duration
    // is then 9 or 8.967 plus a whole r.below(20).
    track["duration"] = r.chance(20) ? Json(static_cast<std::int64_t>(time) + 1) : Json(time + r.below(20) + 0.25);
    // approved is either missing or false here; the "approved" change sets it to true.
    if (r.chance(30)) track["approved"] = false;
    // Some drafts also carry the same cues under proposalCues.
    if (r.chance(20)) track["proposalCues"] = cues;
    return track;
}

// One change to a track and whether a complete draft stays complete after it.
struct FlagChange {
    // The name also selects preconditions: odd_track matches it by prefix, so renaming a change
    // can change when it is skipped.
    const char* name;
    // May draw from r, for instance to pick a cue through some_cue.
    std::function<void(Json& track, RandomJson& r)> apply;
    // The expected draft_complete after applying the change once to a complete draft.
    bool stays_complete;
};

// Picks a cue at an index drawn by r.below over the array size. The track must hold a non-empty
// "cues" array, which odd_track checks before any cue change.
inline Json& some_cue(Json& track, RandomJson& r) {
    auto& cues = track["cues"];
    return cues[static_cast<std::size_t>(r.below(static_cast<int>(cues.size())))];
}

// Needs a non-empty "cues" array, as some_cue does.
inline Json& last_cue(Json& track) { return track["cues"].back(); }

// A line put before the lyrics, after a byte order mark they start with.
inline void prepend_line(Json& track, const std::string& line) {
    std::string lyrics = track["originalLrc"].get<std::string>();
    // Offset 3 puts the new line after the three mark bytes, so the mark stays first. For example,
    // mark + "[00:00.50]…" becomes mark + "[ti:x]\n[00:00.50]…".
    const std::size_t at = lyrics.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    lyrics.insert(at, line + "\n");
    track["originalLrc"] = lyrics;
}

// The last mark a second later, so that a tiny duration cannot hold it.
inline void later_last_mark(Json& track) { last_cue(track)["time"] = json_number(last_cue(track)["time"]) + 1; }

// The list is a function-local static, built on the first call and shared by every later one, so
// odd_track indexes into the same order each time.
inline const std::vector<FlagChange>& flag_changes() {
    using R = RandomJson;
    // The true entries imply these rules. A state that is empty, missing or not a string counts as
    // present, but an unknown string such as "Present" does not. A duration that is missing, not
    // positive or not a number bounds nothing, while a numeric text still does. Lyric header lines
    // add no row. Fields that only track_playable reads never change completeness.
    static const std::vector<FlagChange> changes = {
        // The state of a cue.
        {"state absent, time null", [](Json& t, R& r) { auto& c = some_cue(t, r); c["state"] = "absent"; c["time"] = nullptr; }, false},
        {"state absent, time kept", [](Json& t, R& r) { some_cue(t, r)["state"] = "absent"; }, false},
        {"state pending, time null", [](Json& t, R& r) { auto& c = some_cue(t, r); c["state"] = "pending"; c["time"] = nullptr; }, false},
        {"state pending, time kept", [](Json& t, R& r) { some_cue(t, r)["state"] = "pending"; }, false},
        {"state unknown text", [](Json& t, R& r) { some_cue(t, r)["state"] = "Present"; }, false},
        {"state empty text", [](Json& t, R& r) { some_cue(t, r)["state"] = ""; }, true},
        {"state missing", [](Json& t, R& r) { some_cue(t, r).erase("state"); }, true},
        {"state null", [](Json& t, R& r) { some_cue(t, r)["state"] = nullptr; }, true},
        {"state a number", [](Json& t, R& r) { some_cue(t, r)["state"] = 5; }, true},
        {"state a boolean", [](Json& t, R& r) { some_cue(t, r)["state"] = true; }, true},
        {"state an object", [](Json& t, R& r) { some_cue(t, r)["state"] = Json{{"present", 1}}; }, true},
        // "reviewed" of any kind is completed, never refused on a present cue.
        {"reviewed a text", [](Json& t, R& r) { some_cue(t, r)["reviewed"] = "yes"; }, true},
        {"reviewed a number", [](Json& t, R& r) { some_cue(t, r)["reviewed"] = 1; }, true},
        {"reviewed null", [](Json& t, R& r) { some_cue(t, r)["reviewed"] = nullptr; }, true},
        // The time of a cue.
        {"time null", [](Json& t, R& r) { some_cue(t, r)["time"] = nullptr; }, false},
        {"time missing", [](Json& t, R& r) { some_cue(t, r).erase("time"); }, false},
        {"time a text", [](Json& t, R& r) { some_cue(t, r)["time"] = "1.5"; }, false},
        {"time a boolean", [](Json& t, R& r) { some_cue(t, r)["time"] = true; }, false},
        {"time negative", [](Json& t, R&) { t["cues"][0]["time"] = -0.001; }, false},
        {"time negative integer", [](Json& t, R&) { t["cues"][0]["time"] = -1; }, false},
        {"time minus zero", [](Json& t, R&) { t["cues"][0]["time"] = -0.0; }, true},
        {"time beyond duration", [](Json& t, R&) { last_cue(t)["time"] = json_number(t["duration"]) + 0.001; }, false},
        {"time at duration", [](Json& t, R&) { last_cue(t)["time"] = t["duration"]; }, true},
        {"time before the previous", [](Json& t, R&) {
             auto& cues = t["cues"];
             // With a single cue there is no previous mark, so the change makes that mark negative
             // instead, which keeps the expected result false.
             if (cues.size() < 2) { cues[0]["time"] = -2; return; }
             // The second cue gets a mark half a second before the first: a first mark of 2 gives
             // 1.5, and a first mark below 0.5 gives a negative one.
             cues[1]["time"] = json_number(cues[0]["time"]) - 0.5;
         }, false},
        {"time equal to the previous", [](Json& t, R&) {
             auto& cues = t["cues"];
             // With one cue nothing changes, which agrees with the expected true.
             if (cues.size() > 1) cues[1]["time"] = cues[0]["time"];
         }, true},
        {"times as integers", [](Json& t, R&) {
             // The cast truncates toward zero, which for the non-negative marks of a complete
             // draft is flooring. Order is kept and the last mark only moves down, so it stays
             // within the duration; for example, 3.217 becomes 3.
             for (auto& c : t["cues"]) c["time"] = static_cast<std::int64_t>(json_number(c["time"]));
         }, true},
        // Id and text against the lyric rows.
        {"text differs", [](Json& t, R& r) { some_cue(t, r)["text"] = "other"; }, false},
        {"text one byte longer", [](Json& t, R& r) { auto& c = some_cue(t, r); c["text"] = (c["text"].is_string() ? c["text"].get<std::string>() : "") + " "; }, false},
        {"text a number", [](Json& t, R& r) { some_cue(t, r)["text"] = 1; }, false},
        {"text missing", [](Json& t, R& r) { some_cue(t, r).erase("text"); }, false},
        {"id a number", [](Json& t, R&) { t["cues"][0]["id"] = 1; }, false},
        {"id another row's", [](Json& t, R&) { t["cues"][0]["id"] = "2"; }, false},
        {"id padded", [](Json& t, R&) { t["cues"][0]["id"] = "01"; }, false},
        {"id missing", [](Json& t, R& r) { some_cue(t, r).erase("id"); }, false},
        {"cue null", [](Json& t, R& r) { some_cue(t, r) = nullptr; }, false},
        {"cue a number", [](Json& t, R& r) { some_cue(t, r) = 3; }, false},
        {"cue a text", [](Json& t, R& r) { some_cue(t, r) = "1"; }, false},
        {"cue an array", [](Json& t, R& r) { some_cue(t, r) = Json::array({"1"}); }, false},
        {"cue empty object", [](Json& t, R& r) { some_cue(t, r) = Json::object(); }, false},
        // More or fewer cues than rows.
        {"one cue more", [](Json& t, R&) { t["cues"].push_back(last_cue(t)); }, false},
        {"one cue fewer", [](Json& t, R&) { t["cues"].erase(t["cues"].size() - 1); }, false},
        {"no cues", [](Json& t, R&) { t["cues"] = Json::array(); }, false},
        {"cues an object", [](Json& t, R&) { t["cues"] = Json{{"0", t["cues"]}}; }, false},
        {"cues a text", [](Json& t, R&) { t["cues"] = "[]"; }, false},
        {"cues missing", [](Json& t, R&) { t.erase("cues"); }, false},
        // The duration.
        {"duration missing", [](Json& t, R&) { t.erase("duration"); }, true},
        {"duration zero", [](Json& t, R&) { t["duration"] = 0; }, true},
        {"duration negative", [](Json& t, R&) { t["duration"] = -5.5; }, true},
        {"duration as text", [](Json& t, R&) { t["duration"] = canonical_json(t["duration"]); }, true},
        {"duration a text too short", [](Json& t, R&) { later_last_mark(t); t["duration"] = "0.0001"; }, false},
        {"duration a text not a number", [](Json& t, R&) { t["duration"] = "soon"; }, true},
        {"duration a boolean", [](Json& t, R&) { t["duration"] = true; }, true},
        {"duration too short", [](Json& t, R&) { later_last_mark(t); t["duration"] = 0.0001; }, false},
        {"duration too short integer", [](Json& t, R&) { last_cue(t)["time"] = 5.5; t["duration"] = 5; }, false},
        // The lyrics.
        {"lyrics missing", [](Json& t, R&) { t.erase("originalLrc"); }, false},
        {"lyrics not text", [](Json& t, R&) { t["originalLrc"] = Json::array({"a"}); }, false},
        {"lyrics empty", [](Json& t, R&) { t["originalLrc"] = ""; }, false},
        {"lyrics blank", [](Json& t, R&) { t["originalLrc"] = " \n\t\n"; }, false},
        {"lyrics with a word tag", [](Json& t, R&) { t["originalLrc"] = t["originalLrc"].get<std::string>() + "<00:01.00> x\n"; }, false},
        {"lyrics with a bad time tag", [](Json& t, R&) { t["originalLrc"] = t["originalLrc"].get<std::string>() + "[1:2x] x\n"; }, false},
        {"lyrics one row more", [](Json& t, R&) { t["originalLrc"] = t["originalLrc"].get<std::string>() + "more\n"; }, false},
        {"lyrics with an offset tag", [](Json& t, R&) { prepend_line(t, "[offset:+500]"); }, true},
        {"lyrics with a metadata line", [](Json& t, R&) { prepend_line(t, "[ti:x]"); }, true},
        // What track_playable reads besides the draft.
        {"approved", [](Json& t, R&) { t["approved"] = true; }, true},
        {"approved as text", [](Json& t, R&) { t["approved"] = "true"; }, true},
        {"queued", [](Json& t, R&) { t["status"] = "queued"; }, true},
        {"downloading", [](Json& t, R&) { t["status"] = "downloading"; }, true},
        {"aligning", [](Json& t, R&) { t["status"] = "aligning"; }, true},
        {"status error", [](Json& t, R&) { t["status"] = "error"; }, true},
        {"status a number", [](Json& t, R&) { t["status"] = 1; }, true},
        {"media missing", [](Json& t, R&) { t.erase("media"); }, true},
        {"media empty", [](Json& t, R&) { t["media"] = ""; }, true},
        {"media a number", [](Json& t, R&) { t["media"] = 5; }, true},
    };
    return changes;
}

// A complete draft with a few changes, some of them the same one twice,
// and now and then a random value in a field the flags read.
inline Json odd_track(RandomJson& r) {
    // At least one row, so some_cue always has a cue to pick on the fresh draft.
    Json track = complete_draft(r, 1 + r.below(8));
    const auto& changes = flag_changes();
    // Up to three changes are drawn independently, so a change can repeat and changes with
    // opposite expectations can mix.
    for (int n = r.below(4); n > 0; --n) {
        const auto& change = changes[static_cast<std::size_t>(r.below(static_cast<int>(changes.size())))];
        // Changes of a cue need cue objects where they look.
        bool cues_ok = track.contains("cues") && track["cues"].is_array() && !track["cues"].empty();
        if (cues_ok) {
            // Every cue must be an object, because a change such as "cue a number" may have
            // replaced one and a later cue change can pick any index.
            for (const auto& cue : track["cues"]) cues_ok = cues_ok && cue.is_object();
        }
        const std::string name = change.name;
        // These are the changes that reach into cues through some_cue, last_cue or cues[0]. "cue "
        // keeps its space so that the "cues …" changes, which replace the whole list, are not held
        // back. "duration too short integer" is caught by the "duration too short" prefix.
        const bool needs_cues = name.starts_with("state") || name.starts_with("reviewed") || name.starts_with("time") ||
                                name.starts_with("text") || name.starts_with("id") || name.starts_with("cue ") ||
                                name.starts_with("one cue") || name.starts_with("duration too short") ||
                                name.starts_with("duration a text too short");
        // Only these lyric changes read originalLrc as a string. "lyrics missing", "not text",
        // "empty" and "blank" overwrite it and need nothing.
        const bool needs_lyrics = name.starts_with("lyrics with") || name.starts_with("lyrics one");
        if (needs_cues && !cues_ok) continue;
        if (needs_lyrics && !(track.contains("originalLrc") && track["originalLrc"].is_string())) continue;
        // "duration as text" reads the current duration, so it is skipped once an earlier
        // "duration missing" has removed it.
        if (name.starts_with("duration as text") && !track.contains("duration")) continue;
        // A change applied to an already changed track can have an outcome other than its
        // stays_complete.
        change.apply(track, r);
    }
    // Now and then a first-cue field that the flags read gets a random value. After that, no
    // single change's expectation describes the track.
    if (r.chance(10)) {
        const char* key = r.pick(std::vector<const char*>{"id", "text", "time", "state", "reviewed"});
        auto& cues = track["cues"];
        // Guarded because earlier changes may have left cues missing, not an array, empty, or with
        // a non-object first cue.
        if (cues.is_array() && !cues.empty() && cues[0].is_object()) cues[0][key] = r.value(2);
    }
    // More rarely, a track-level field that the flags read is overwritten.
    if (r.chance(5)) track[r.pick(std::vector<const char*>{"duration", "media", "status", "approved"})] = r.value(2);
    return track;
}

}  // namespace veldra::test
