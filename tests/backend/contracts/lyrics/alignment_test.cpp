/*
 * Tests the alignment request parser, the lyrics language detector and compare_with_proposal,
 * mostly through tables of cases run in a loop with the case name streamed into each failure.
 * Request parsing is checked for its defaults, its exact refusals and the JSON it writes back.
 * Detection is checked on composed and lower-cased letters against accents that other languages
 * share. Comparison is checked for its per-kind edit counts, the final-list summary, and its
 * refusal of a base whose rows do not match the final list.
 */
#include "backend/contracts/alignment.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/result_checks.hpp"

namespace veldra {
namespace {

using test::error_of;

// One request body with the mode, language and language selection it must produce.
struct RequestCase {
    const char* name;
    Json body;
    const char* mode;
    const char* language;
    const char* selection;
};

TEST(ParseAlignmentRequest, ReadsModeAndLanguage) {
    // A missing, empty or non-string mode falls back to "video". A missing, empty, "auto" or
    // non-string language is replaced by the language detected from "lrc", with selection
    // "text_hint", and a non-string "lrc" detects as "en". An explicit "vi" or "en" wins over the
    // lyrics, with selection "explicit".
    const std::vector<RequestCase> cases = {
        {"empty body", Json::object(), "video", "en", "text_hint"},
        {"body not an object", Json::array({"vi"}), "video", "en", "text_hint"},
        {"null body", Json(), "video", "en", "text_hint"},
        {"reference", {{"alignmentMode", "reference"}}, "reference", "en", "text_hint"},
        {"legacy", {{"alignmentMode", "legacy"}}, "legacy", "en", "text_hint"},
        {"video", {{"alignmentMode", "video"}}, "video", "en", "text_hint"},
        {"empty mode", {{"alignmentMode", ""}}, "video", "en", "text_hint"},
        {"mode not a string", {{"alignmentMode", 3}}, "video", "en", "text_hint"},
        {"explicit vi with english lyrics", {{"language", "vi"}, {"lrc", "Hello world"}}, "video", "vi", "explicit"},
        {"explicit en with vietnamese lyrics", {{"language", "en"}, {"lrc", "Đường"}}, "video", "en", "explicit"},
        {"auto", {{"language", "auto"}, {"lrc", "Đường"}}, "video", "vi", "text_hint"},
        {"empty language", {{"language", ""}, {"lrc", "Đường"}}, "video", "vi", "text_hint"},
        {"language not a string", {{"language", false}, {"lrc", "Đường"}}, "video", "vi", "text_hint"},
        {"lyrics not a string", {{"lrc", Json::array({"Đường"})}}, "video", "en", "text_hint"},
    };
    for (const auto& c : cases) {
        auto request = parse_alignment_request(c.body);
        // The streamed message is evaluated only on failure, so request.error() is read only when
        // there is no value.
        ASSERT_TRUE(request.has_value()) << c.name << ": " << request.error().message;
        EXPECT_EQ(request->alignment_mode, c.mode) << c.name;
        EXPECT_EQ(request->language, c.language) << c.name;
        EXPECT_EQ(request->language_selection, c.selection) << c.name;
    }
}

// Valid values are matched exactly: a change of case, a leading or trailing space, or "auto" as a
// mode is refused, each field with its own message.
TEST(ParseAlignmentRequest, RefusesUnknownValuesExactly) {
    const std::string bad_mode = "Cách căn không hợp lệ.";
    const std::string bad_language = "Ngôn ngữ không hợp lệ.";
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"alignmentMode", "Video"}}, bad_mode},
        {{{"alignmentMode", " video"}}, bad_mode},
        {{{"alignmentMode", "auto"}}, bad_mode},
        {{{"alignmentMode", "x"}, {"language", "y"}}, bad_mode},  // mode first
        {{{"language", "EN"}}, bad_language},
        {{{"language", "Vi"}}, bad_language},
        {{{"language", "fr"}}, bad_language},
        {{{"language", "vi "}}, bad_language},
    };
    for (const auto& [body, message] : cases) EXPECT_EQ(error_of(parse_alignment_request(body)), message) << body;
}

TEST(ParseAlignmentRequest, KeepsTheTrackKeys) {
    // An explicit language is recorded as "explicit" in the written JSON, and only these three
    // keys appear.
    auto request = parse_alignment_request({{"alignmentMode", "legacy"}, {"language", "vi"}});
    ASSERT_OK(request);
    EXPECT_EQ(canonical_json(request->json()),
              R"({"alignmentMode":"legacy","language":"vi","languageSelection":"explicit"})");
}

// Detection answers "vi" only for letters listed in the next test. Composition and lower-casing
// run first, so decomposed and capital forms count. Ill-formed bytes are passed over, and a long
// prefix is scanned through.
TEST(DetectLyricsLanguage, FindsVietnameseLettersAfterNfcAndLowerCasing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "en"},
        {"Hello, world", "en"},
        {"Đi", "vi"},                                    // capital, through lower-casing
        {"ĐƯỜNG XA", "vi"},
        {"Tie\u0302\u0301ng", "vi"},                      // e + circumflex + acute composes to ế
        {"e\u0302", "vi"},                               // ê written with a combining mark
        {"A\u0306", "vi"},                               // Ă decomposed
        {"o\u031B\u0301", "vi"},                         // ớ decomposed
        {"cá é ó", "en"},                                // shared accents tell nothing
        {"Señor Müller ça ẽ ỹ", "en"},
        {"\xff\xfe broken ê", "vi"},                     // ill-formed bytes do not stop the scan
        {std::string(50000, 'a') + "ư", "vi"},
    };
    for (const auto& [text, language] : cases) EXPECT_EQ(detect_lyrics_language(text), language) << text;
}

TEST(DetectLyricsLanguage, UsesExactlyTheFortyNineLetters) {
    const char32_t letters[] = {
        0x0103, 0x00E2, 0x0111, 0x00EA, 0x00F4, 0x01A1, 0x01B0, 0x1EA3, 0x1EA1, 0x1EA5, 0x1EA7, 0x1EA9, 0x1EAB,
        0x1EAD, 0x1EAF, 0x1EB1, 0x1EB3, 0x1EB5, 0x1EB7, 0x1EBB, 0x1EB9, 0x1EBF, 0x1EC1, 0x1EC3, 0x1EC5, 0x1EC7,
        0x1EC9, 0x1ECB, 0x1ECF, 0x1ECD, 0x1ED1, 0x1ED3, 0x1ED5, 0x1ED7, 0x1ED9, 0x1EDB, 0x1EDD, 0x1EDF, 0x1EE1,
        0x1EE3, 0x1EE7, 0x1EE5, 0x1EE9, 0x1EEB, 0x1EED, 0x1EEF, 0x1EF1, 0x1EF7, 0x1EF5,
    };
    // Fails the build if a code point is added to or dropped from the table.
    static_assert(std::size(letters) == 49);
    // Encodes only code points from 0x80 to 0xFFFF, which covers the table: two bytes below 0x800,
    // three otherwise. For example, 0x0103 gives 0xC4 0x83, since 0x103 >> 6 is 4 and 0x103 & 0x3F
    // is 3.
    const auto utf8 = [](char32_t c) {
        std::string s;
        if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
        } else {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        s += static_cast<char>(0x80 | (c & 0x3F));
        return s;
    };
    // An ASCII "x" comes first so each letter is found after other text, and a failure prints the
    // code point in hex.
    for (char32_t c : letters) EXPECT_EQ(detect_lyrics_language("x" + utf8(c)), "vi") << std::hex << unsigned(c);
    // Upper-case forms count through lower-casing: Ă Â Đ Ê Ô Ơ Ư Ả Ỵ.
    for (const char* upper : {"Ă", "Â", "Đ", "Ê", "Ô", "Ơ", "Ư", "Ả", "Ỵ"}) {
        // Each capital alone must still detect as "vi", which needs lower-casing to map it onto a
        // listed letter.
        EXPECT_EQ(detect_lyrics_language(upper), "vi") << upper;
    }
    // Accented letters outside the table must not tip the result to "vi".
    for (const char* other : {"á", "à", "ã", "é", "ì", "í", "ò", "ó", "õ", "ù", "ú", "ý", "ĩ", "ũ", "ẽ", "ỳ", "ỹ", "è"}) {
        EXPECT_EQ(detect_lyrics_language(other), "en") << other;
    }
}

// Builds a comparison row. A null state leaves the key out, so cases can test a missing state but
// not a state set to null.
Json cue(const char* id, Json state, Json time, Json text = "la") {
    Json c = {{"id", id}, {"text", std::move(text)}, {"time", std::move(time)}};
    if (!state.is_null()) c["state"] = std::move(state);
    return c;
}

struct CompareCase {
    const char* name;
    Json base;
    Json after;
    // The expected timestampEdits, timestampEditsOver800ms, stateEdits, resolved and changedRows.
    int timestamp_edits, over_800ms, state_edits, resolved, changed;
};

TEST(CompareWithProposal, CountsEachKindOfEdit) {
    // A move of 4 ms is ignored and 6 ms counts; 1 s either way also counts as over 800 ms. Time
    // moves count only when the state stays the same: pending to present with time 3.0 gives a
    // state edit and a resolved row but no timestamp edit. resolved counts rows that leave
    // pending, not rows that enter it.
    const std::vector<CompareCase> cases = {
        {"unchanged", cue("1", "present", 10.0), cue("1", "present", 10.0), 0, 0, 0, 0, 0},
        {"moved 4 ms", cue("1", "present", 10.0), cue("1", "present", 10.004), 0, 0, 0, 0, 0},
        {"moved 6 ms", cue("1", "present", 10.0), cue("1", "present", 10.006), 1, 0, 0, 0, 1},
        {"moved 1 s", cue("1", "present", 10.0), cue("1", "present", 11.0), 1, 1, 0, 0, 1},
        {"moved back 1 s", cue("1", "present", 11.0), cue("1", "present", 10.0), 1, 1, 0, 0, 1},
        {"present to absent", cue("1", "present", 10.0), cue("1", "absent", nullptr), 0, 0, 1, 0, 1},
        {"pending to present", cue("1", "pending", nullptr), cue("1", "present", 3.0), 0, 0, 1, 1, 1},
        {"pending to absent", cue("1", "pending", nullptr), cue("1", "absent", nullptr), 0, 0, 1, 1, 1},
        {"absent to pending", cue("1", "absent", nullptr), cue("1", "pending", nullptr), 0, 0, 1, 0, 1},
        {"pending stays pending", cue("1", "pending", nullptr), cue("1", "pending", nullptr), 0, 0, 0, 0, 0},
        // A missing or empty state is "present" here, and a null time reads as 0.
        {"missing state with null time", cue("1", nullptr, nullptr), cue("1", "present", 5.0), 1, 1, 0, 0, 1},
        {"empty state", cue("1", "", 5.0), cue("1", "present", 5.0), 0, 0, 0, 0, 0},
        {"time as text", cue("1", "present", "10.5"), cue("1", "present", 10.5), 0, 0, 0, 0, 0},
        {"unknown state text differs", cue("1", "foo", nullptr), cue("1", "present", 1.0), 0, 0, 1, 0, 1},
    };
    for (const auto& c : cases) {
        auto result = compare_with_proposal(JsonList{c.base}, JsonList{c.after});
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        const Json& r = *result;
        EXPECT_EQ(r["timestampEdits"], c.timestamp_edits) << c.name;
        EXPECT_EQ(r["timestampEditsOver800ms"], c.over_800ms) << c.name;
        EXPECT_EQ(r["stateEdits"], c.state_edits) << c.name;
        EXPECT_EQ(r["resolved"], c.resolved) << c.name;
        EXPECT_EQ(r["changedRows"], c.changed) << c.name;
        // Each changed row adds one id, so the id list is as long as the count.
        EXPECT_EQ(r["changedRowIds"].size(), static_cast<std::size_t>(c.changed)) << c.name;
    }
}

TEST(CompareWithProposal, SummarisesTheFinalList) {
    // Row 5 has no partner in the final list and adds nothing, so totalRows is 4. Rows 2 (pending
    // to absent) and 4 (present to pending) are the state edits, and only row 2 is resolved. Row 3
    // moves 0.9 s, so it is a timestamp edit over 800 ms.
    const JsonList base = {
        cue("1", "present", 1.0, "Em ơi"),
        cue("2", "pending", nullptr, "  "),
        cue("3", "present", 3.0, "Hà Nội"),
        cue("4", "present", 4.0, 7),
        cue("5", "present", 5.0, "phố"),
    };
    const JsonList after = {
        cue("1", "present", 1.0, "Em ơi"),
        cue("2", "absent", nullptr, "  "),
        cue("3", "present", 3.9, "Hà Nội"),
        cue("4", "pending", nullptr, 7),
    };
    auto result = compare_with_proposal(base, after);
    ASSERT_OK(result);
    // lyricRows is 2 because rows 1 and 3 are the only final rows that are both present and have
    // non-blank text.
    EXPECT_EQ(canonical_json(*result),
              R"({"absentRows":1,"changedRowIds":["2","3","4"],"changedRows":3,"lyricRows":2,"pendingRows":1,)"
              R"("resolved":1,"stateEdits":2,"timestampEdits":1,"timestampEditsOver800ms":1,"totalRows":4})");

    // An empty final list yields all-zero counts even against five base rows, so a shorter final
    // list is not an error.
    auto empty = compare_with_proposal(base, {});
    ASSERT_OK(empty);
    EXPECT_EQ(canonical_json(*empty),
              R"({"absentRows":0,"changedRowIds":[],"changedRows":0,"lyricRows":0,"pendingRows":0,)"
              R"("resolved":0,"stateEdits":0,"timestampEdits":0,"timestampEditsOver800ms":0,"totalRows":0})");
}

TEST(CompareWithProposal, CountsOnlyExactFinalStates) {
    // "pendingRows" and "absentRows" read the final "state" as it is.
    const JsonList after = {cue("1", nullptr, nullptr), cue("2", "Pending", nullptr), cue("3", "absent", nullptr)};
    // Comparing the list with itself changes nothing, so only the final-state counts are under
    // test. A missing state and "Pending" are not counted as pending.
    auto result = compare_with_proposal(after, after);
    ASSERT_OK(result);
    EXPECT_EQ((*result)["pendingRows"], 0);
    EXPECT_EQ((*result)["absentRows"], 1);
}

TEST(CompareWithProposal, CopiesChangedIdsAsTheyAre) {
    // Numeric ids are accepted and copied into changedRowIds as numbers, so 7 stays 7 rather than
    // "7".
    const JsonList base = {Json{{"id", 7}, {"state", "pending"}, {"time", nullptr}}};
    const JsonList after = {Json{{"id", 7}, {"state", "present"}, {"time", 1.0}}};
    auto result = compare_with_proposal(base, after);
    ASSERT_OK(result);
    EXPECT_EQ(canonical_json((*result)["changedRowIds"]), "[7]");
}

TEST(CompareWithProposal, RefusesABaseFromAnotherSession) {
    const std::string message = "Bản duyệt không còn cùng phiên căn.";
    // The base may be longer than the final list but not shorter. Rows pair by position and must
    // agree on id and text by exact JSON equality.
    const JsonList three = {cue("1", "present", 1.0), cue("2", "present", 2.0), cue("3", "present", 3.0)};
    JsonList four = three;
    four.push_back(cue("4", "present", 4.0));
    const JsonList two(three.begin(), three.begin() + 2);

    EXPECT_OK(compare_with_proposal(four, three));
    EXPECT_EQ(error_of(compare_with_proposal(two, three)), message);
    EXPECT_EQ(error_of(compare_with_proposal({}, three)), message);

    // The mismatches are another id, another text, integer against double text, a base row with no
    // id, and a final row that is not an object.
    const std::vector<std::pair<Json, Json>> mismatches = {
        {cue("1", "present", 1.0), cue("2", "present", 1.0)},
        {cue("1", "present", 1.0, "a"), cue("1", "present", 1.0, "b")},
        {cue("1", "present", 1.0, 1), cue("1", "present", 1.0, 1.0)},  // 1 and 1.0 differ
        {Json{{"text", "a"}}, cue("1", "present", 1.0, "a")},
        {cue("1", "present", 1.0), Json("not a cue")},
    };
    for (const auto& [before, after] : mismatches) {
        // Both rows are streamed so that a failing pair shows what was compared.
        EXPECT_EQ(error_of(compare_with_proposal({before}, {after})), message) << before << " / " << after;
    }
    // A missing key equals null.
    EXPECT_OK(compare_with_proposal({Json{{"id", "1"}, {"text", nullptr}}}, {Json{{"id", "1"}}}));
}

}  // namespace
}  // namespace veldra
