/*
 * Checks parse_lyrics against tables of cases, each giving either the expected rows or the
 * expected error message: line splitting, time tags, header and offset lines, word tags, empty
 * input and the row limit. expect_rows runs one case and compares every row's id, text and time,
 * and describe renders the parsed list for failure output. lyrics_for_worker is checked to return
 * fully timed text unchanged and to re-tag every row otherwise. format_lrc_tag is checked for
 * rounding, clamping and saturation.
 */
#include "backend/contracts/lyrics.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/result_checks.hpp"

namespace veldra {
namespace {

using test::error_of;

// Expected failure texts, compared for exact equality with the parser's error message.
const std::string kNoLyrics = "Chưa có lời bài hát hợp lệ.";
const std::string kBadTime = "Mốc LRC không hợp lệ.";
const std::string kWordTags = "Nhập lời hoặc LRC từng dòng; chưa hỗ trợ mốc từng từ.";

// Expected row; an empty time means the parsed row's "time" must be JSON null.
struct Row {
    std::string text;
    std::optional<double> time;
};

// name labels every assertion message, so a failing case can be found in the table.
struct ParseCase {
    const char* name;
    std::string input;
    std::vector<Row> rows;  // expected when `error` is empty
    std::string error = {};
};

// Renders the whole parsed list as one canonical JSON string, so a failed assertion shows every
// row at once.
std::string describe(const JsonList& rows) { return canonical_json(Json(rows)); }

// On the error path only the message is compared. Otherwise the row count is asserted first, which
// ends the case before it could index past the parsed list.
void expect_rows(const ParseCase& c) {
    auto parsed = parse_lyrics(c.input);
    if (!c.error.empty()) {
        EXPECT_EQ(error_of(parsed), c.error) << c.name;
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message;
    ASSERT_EQ(parsed->size(), c.rows.size()) << c.name << ": " << describe(*parsed);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        const Json& row = (*parsed)[i];
        const auto& want = c.rows[i];
        // Exactly three keys are allowed: id, text and time.
        EXPECT_EQ(row.size(), 3u) << c.name;
        // Ids are 1-based decimal strings in output order, so a line with two tags takes two
        // consecutive ids.
        EXPECT_EQ(row["id"], std::to_string(i + 1)) << c.name;
        EXPECT_EQ(row["text"], want.text) << c.name << " row " << i + 1;
        if (want.time) {
            // is_number_float requires the time to be stored as a double even for whole seconds,
            // e.g. 1.0 rather than 1.
            ASSERT_TRUE(row["time"].is_number_float()) << c.name << " row " << i + 1 << ": " << describe(*parsed);
            EXPECT_DOUBLE_EQ(row["time"].get<double>(), *want.time) << c.name << " row " << i + 1;
        } else {
            EXPECT_TRUE(row["time"].is_null()) << c.name << " row " << i + 1 << ": " << describe(*parsed);
        }
    }
}

// These three bytes are skipped at the start of the text, however many times they repeat, but kept
// when they appear later in a row.
const std::string kBom = "\xEF\xBB\xBF";

// Text without a time tag keeps its lines raw: only one trailing carriage return per line is
// dropped, along with the empty piece after a final line feed. Once any line has a tag, blank
// lines are skipped.
TEST(ParseLyrics, SplitsLinesAndSkipsLeadingByteOrderMarks) {
    const std::vector<ParseCase> cases = {
        {"two marks before a tag", kBom + kBom + "[00:01.00]a", {{"a", 1.0}}},
        {"mark later in the text stays", "a\n" + kBom + "b", {{"a", {}}, {kBom + "b", {}}}},
        {"crlf lines", "a\r\nb\r\n", {{"a", {}}, {"b", {}}}},
        {"only one carriage return is removed", "a\r\r\nb", {{"a\r", {}}, {"b", {}}}},
        {"carriage return inside a line stays", "[00:01]a\rb", {{"a\rb", 1.0}}},
        {"plain: only the final empty piece is dropped", "a\n\n", {{"a", {}}, {"", {}}}},
        {"plain: blank lines inside stay", "a\n \nb", {{"a", {}}, {" ", {}}, {"b", {}}}},
        {"lrc: blank lines are skipped", "[00:01]a\n\n \u3000\n[00:02]b\n", {{"a", 1.0}, {"b", 2.0}}},
        {"text without line feed is one line", "Em ơi Hà Nội phố", {{"Em ơi Hà Nội phố", {}}}},
        {"plain rows keep the raw line", "  lùi vào  \t", {{"  lùi vào  \t", {}}}},
    };
    for (const auto& c : cases) expect_rows(c);
}

// Minutes take any number of ASCII digits, seconds exactly two, and the fraction one to three
// digits after '.' or ':'; e.g. [01:02.345] is 60 + 2 + 0.345 = 62.345, and [123:00] is 123 × 60 =
// 7380. Each tag in a leading run makes its own row with the same text. A blank ends the run, and
// the rest of the line, blank included, becomes the text.
TEST(ParseLyrics, ReadsLineTimeTags) {
    const std::vector<ParseCase> cases = {
        {"colon before one fraction digit", "[00:12:5]x", {{"x", 12.5}}},
        {"dot before one fraction digit", "[00:12.5]x", {{"x", 12.5}}},
        {"two fraction digits", "[00:12.05]x", {{"x", 12.05}}},
        {"three fraction digits", "[00:12.500]x", {{"x", 12.5}}},
        {"thousandths", "[01:02.345]x", {{"x", 62.345}}},
        {"no fraction", "[00:00]x", {{"x", 0.0}}},
        {"three minute digits", "[123:00]x", {{"x", 7380.0}}},
        {"one minute digit", "[1:05.1]x", {{"x", 65.1}}},
        {"unicode blank before the tag", "\u3000\u00A0[00:01]a", {{"a", 1.0}}},
        {"blank after the last tag is kept", "[00:01]\u00A0 a", {{"\u00A0 a", 1.0}}},
        {"a blank ends the run of tags", "[00:01.00] [00:02.00]x", {{" [00:02.00]x", 1.0}}},
        {"tag only gives an empty timed row", "[00:05.00]", {{"", 5.0}}},
        {"rows keep input order", "[00:09]b\n[00:03]a", {{"b", 9.0}, {"a", 3.0}}},
        {"lrc line without a tag is an untimed row", "[00:01]a\nno tag", {{"a", 1.0}, {"no tag", {}}}},
        {"repeated tags give one row each, ids continue",
         "[00:01]x\n[00:10.00][01:20.00]la la",
         {{"x", 1.0}, {"la la", 10.0}, {"la la", 80.0}}},
        {"tag times may go backwards on one line", "[00:09][00:03]r", {{"r", 9.0}, {"r", 3.0}}},
        {"arabic-indic digits are not digits", "[٠٠:٠١]a", {{"[٠٠:٠١]a", {}}}},
        {"fullwidth digits are not digits", "[００:０１]a", {{"[００:０１]a", {}}}},
    };
    for (const auto& c : cases) expect_rows(c);
}

// A bracket that begins like a time but breaks the form fails the whole parse with kBadTime, in
// plain mode as well as timed mode; seconds of 60 or more are refused as well.
TEST(ParseLyrics, RefusesTagsThatOnlyStartLikeTimes) {
    const std::vector<ParseCase> cases = {
        {"seconds 60, plain mode", "[00:60.00]x", {}, kBadTime},
        {"seconds 60, lrc mode", "[00:01]a\n[00:60.00]x", {}, kBadTime},
        {"four fraction digits", "[00:01.1234]x", {}, kBadTime},
        {"four fraction digits, lrc mode", "[00:01]a\n[00:01.1234]x", {}, kBadTime},
        {"one second digit", "[00:5]x", {}, kBadTime},
        {"no closing bracket", "[1:23", {}, kBadTime},
        {"fraction separator without digits", "[00:01.]x", {}, kBadTime},
        {"after unicode blanks", "\u2003[7:6x", {}, kBadTime},
        // The failure is decided per line, before the row limit is looked at.
        {"fails even past the row limit", std::string(6000, 'a') + "\n[00:99]", {}, kBadTime},
    };
    for (const auto& c : cases) expect_rows(c);
}

// A lone [name:value] line, optionally with blanks around it, is dropped in both modes for the
// names used here; a name not in that set is dropped only once the text is timed. A name must
// start with an ASCII letter, otherwise the line is text.
TEST(ParseLyrics, DropsHeaderAndTagLines) {
    const std::vector<ParseCase> cases = {
        {"header dropped in lrc mode", "[ar:Someone]\n[00:01]a", {{"a", 1.0}}},
        {"header dropped in plain mode", "[ar:Someone]\na", {{"a", {}}}},
        {"header names ignore case", "[TI:x]\n[Length: 03:00]\n[tOoL:y]\na", {{"a", {}}}},
        {"header with empty value", "[al:]\na", {{"a", {}}}},
        {"header with blanks around", " \t[by:me] \u3000\na", {{"a", {}}}},
        {"header value may hold brackets", "[re:a]b]\na", {{"a", {}}}},
        {"text after a header is not a header", "[ar:x]tail\na", {{"[ar:x]tail", {}}, {"a", {}}}},
        {"header without colon is text", "[ar]\na", {{"[ar]", {}}, {"a", {}}}},
        {"unknown tag dropped in lrc mode", "[key:value]\n[Key_1-x:v]\n[00:01]a", {{"a", 1.0}}},
        {"unknown tag kept in plain mode", "[key:value]\na", {{"[key:value]", {}}, {"a", {}}}},
        {"tag name must start with a letter", "[1key:v]\n[00:01]a", {{"[1key:v]", {}}, {"a", 1.0}}},
        {"tag name takes ascii letters only", "[tên:v]\n[00:01]a", {{"[tên:v]", {}}, {"a", 1.0}}},
    };
    for (const auto& c : cases) expect_rows(c);
}

// The offset is in milliseconds and is added to every timed row wherever its line sits; the last
// offset line wins. For example, +500 turns [00:01] into 1.5, and -250 turns 0.10 into -0.15. A
// blank after the colon, or a fraction, makes the line a plain header with no shift.
TEST(ParseLyrics, AppliesTheOffsetLineToEveryTimedRow) {
    const std::vector<ParseCase> cases = {
        {"offset before the rows", "[offset:+500]\n[00:01]a\n[00:02]b", {{"a", 1.5}, {"b", 2.5}}},
        {"offset after the rows", "[00:01]a\n[00:02]b\n[offset:+500]", {{"a", 1.5}, {"b", 2.5}}},
        {"negative, upper case", "[00:01]a\n[OFFSET:-250]", {{"a", 0.75}}},
        {"may move a time below zero", "[00:00.10]a\n[offset:-250]", {{"a", -0.15}}},
        {"the later offset counts for all rows", "[offset:100]\n[00:01]a\n[offset:-100]", {{"a", 0.9}}},
        {"blanks around the whole line", " \u00A0[Offset:100]\u3000\n[00:01]a", {{"a", 1.1}}},
        {"long s folds to s", "[off\u017Fet:1000]\n[00:01]a", {{"a", 2.0}}},
        {"blank after the colon: a header, no shift", "[offset: 500]\n[00:01]a", {{"a", 1.0}}},
        {"fraction: a header, no shift", "[offset:1.5]\n[00:01]a", {{"a", 1.0}}},
        {"offset line in plain mode makes no row", "[offset:500]\na", {{"a", {}}}},
        {"untimed rows stay null", "[00:01]a\nb\n[offset:500]", {{"a", 1.5}, {"b", {}}}},
        {"huge offset without timed rows is harmless", "a\n[offset:" + std::string(400, '9') + "]", {{"a", {}}}},
        {"infinite offset fails a timed row", "[00:01]a\n[offset:" + std::string(400, '9') + "]", {}, kBadTime},
        // 2.996e306 minutes is a finite time; adding 1.7e305 s overflows.
        {"finite time overflows with the offset",
         "[2996" + std::string(303, '0') + ":00]a\n[offset:17" + std::string(307, '0') + "]",
         {},
         kBadTime},
    };
    for (const auto& c : cases) expect_rows(c);
}

// A word tag, '<' then digits, ':' and a digit, is refused only on a line that starts with a line
// tag; anywhere else it stays text. The check runs before the finiteness test, so an infinite
// minute count still yields kWordTags.
TEST(ParseLyrics, RefusesWordTagsOnlyAfterALineTag) {
    const std::vector<ParseCase> cases = {
        {"word tag on a plain line is text", "la <00:01.20>la", {{"la <00:01.20>la", {}}}},
        {"word tag on an untimed lrc line is text", "[00:01]a\nb <1:2", {{"a", 1.0}, {"b <1:2", {}}}},
        {"after a line tag", "[00:01]a <00:01.20>b", {}, kWordTags},
        {"right after the tag", "[00:01]<00:01.20>b", {}, kWordTags},
        {"shortest form", "[00:01]x<1:2", {}, kWordTags},
        {"needs a digit after the colon", "[00:01]x<1: <:2 <a:1", {{"x<1: <:2 <a:1", 1.0}}},
        {"checked before the time's finiteness", "[" + std::string(400, '9') + ":00]a <1:2", {}, kWordTags},
    };
    for (const auto& c : cases) expect_rows(c);
}

// Input that leaves no rows fails with kNoLyrics. A minute count of four hundred nines overflows
// to infinity and fails as kBadTime instead.
TEST(ParseLyrics, RefusesTextWithoutLyrics) {
    const std::vector<ParseCase> cases = {
        {"empty text", "", {}, kNoLyrics},
        {"only byte-order marks", kBom + kBom, {}, kNoLyrics},
        {"one line feed", "\n", {}, kNoLyrics},
        {"plain blank lines", "\n \n\t\u3000\n", {}, kNoLyrics},
        {"only headers", "[ar:x]\n[ti:y]\n", {}, kNoLyrics},
        {"only an offset", "[offset:500]", {}, kNoLyrics},
        {"infinite minutes", "[" + std::string(400, '9') + ":00]a", {}, kBadTime},
    };
    for (const auto& c : cases) expect_rows(c);
}

// Builds count lines numbered from 0, each prefixed with [00:01] when timed, so each line gives
// one row; the trailing line feed leaves no extra row.
std::string lines(std::size_t count, bool timed) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (timed) text += "[00:01]";
        text += "dòng " + std::to_string(i) + "\n";
    }
    return text;
}

// Going over kMaxLyricRows does not truncate: the whole parse fails with kNoLyrics, for plain and
// timed lines alike. At exactly the limit, the last id is "5000".
TEST(ParseLyrics, LimitsTheRowCount) {
    for (bool timed : {false, true}) {
        auto at_limit = parse_lyrics(lines(kMaxLyricRows, timed));
        ASSERT_OK(at_limit);
        EXPECT_EQ(at_limit->size(), kMaxLyricRows);
        EXPECT_EQ(at_limit->back()["id"], "5000");
        EXPECT_EQ(error_of(parse_lyrics(lines(kMaxLyricRows + 1, timed))), kNoLyrics) << timed;
        EXPECT_EQ(error_of(parse_lyrics(lines(3 * kMaxLyricRows, timed))), kNoLyrics) << timed;
    }
    // One line with two tags makes two rows.
    EXPECT_EQ(error_of(parse_lyrics(lines(kMaxLyricRows - 1, true) + "[00:02][00:03]x")), kNoLyrics);

    // Rows far past the limit still take part in the offset's finiteness test.
    const std::string huge = "[2996" + std::string(303, '0') + ":00]late\n";
    const std::string offset = "[offset:17" + std::string(307, '0') + "]\n";
    // The shifted time of row 10001 overflows, so kBadTime takes precedence over the row limit;
    // without that row, the same 10000 rows only fail with kNoLyrics.
    EXPECT_EQ(error_of(parse_lyrics(lines(2 * kMaxLyricRows, true) + huge + offset)), kBadTime);
    EXPECT_EQ(error_of(parse_lyrics(lines(2 * kMaxLyricRows, true) + offset)), kNoLyrics);
}

// Pins the exact serialized form: id as a string, a whole-second time written as 1.0, and null for
// the untimed row.
TEST(ParseLyrics, RowsAreObjectsWithStringIdsAndDoubleTimes) {
    auto rows = parse_lyrics("[00:01]Một\nhai");
    ASSERT_OK(rows);
    EXPECT_EQ(canonical_json(Json(*rows)),
              R"([{"id":"1","text":"Một","time":1.0},{"id":"2","text":"hai","time":null}])");
}

struct WorkerCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Text in which every row is timed comes back byte for byte, including the mark, headers, offset
// line and CRLFs. Otherwise each row is rewritten as a three-decimal tag, the text and a line
// feed: the offset is folded into the time, negative times are raised to zero, untimed rows get
// 00:00.000, and headers are dropped.
TEST(LyricsForWorker, ReturnsTimedLyricsUnchangedAndTagsTheRest) {
    const std::string timed = kBom + "[ar:Ai đó]\r\n[offset:+500]\r\n[00:01.5]a\r\n[00:02]b\r\n";
    const std::vector<WorkerCase> cases = {
        {"fully timed text byte for byte", timed, timed},
        {"plain then timed", "a\n[00:02.50]b", "[00:00.000]a\n[00:02.500]b\n"},
        {"plain lyrics", "Em ơi\n  Hà Nội", "[00:00.000]Em ơi\n[00:00.000]  Hà Nội\n"},
        {"offset is inside the times", "[00:01]a\nb\n[offset:+500]", "[00:01.500]a\n[00:00.000]b\n"},
        {"negative times are raised to zero", "[00:01]a\nb\n[offset:-2000]", "[00:00.000]a\n[00:00.000]b\n"},
        {"headers are not carried", "[ti:x]\n[00:03.25]a\nb\r\n", "[00:03.250]a\n[00:00.000]b\n"},
    };
    for (const auto& c : cases) {
        auto out = lyrics_for_worker(c.input);
        ASSERT_OK(out);
        EXPECT_EQ(*out, c.expected) << c.name;
    }
}

// Failures from parse_lyrics come back unchanged: empty text, a seconds value of 61, and a word
// tag after a line tag.
TEST(LyricsForWorker, PassesParseFailuresOn) {
    EXPECT_EQ(error_of(lyrics_for_worker("")), kNoLyrics);
    EXPECT_EQ(error_of(lyrics_for_worker("[00:61]a")), kBadTime);
    EXPECT_EQ(error_of(lyrics_for_worker("[00:01]a<0:1")), kWordTags);
}

TEST(LyricsForWorker, PlainWordTagIsAcceptedButItsWorkerTextIsNot) {
    // Accepted when the track is made; the worker's own reading refuses it.
    auto out = lyrics_for_worker("la <3:00");
    ASSERT_OK(out);
    EXPECT_EQ(*out, "[00:00.000]la <3:00\n");
    // Re-tagging made the line timed, so its "<3:00" now follows a line tag and is refused.
    EXPECT_EQ(error_of(parse_lyrics(*out)), kWordTags);
}

struct TagCase {
    double seconds;
    int decimals;
    const char* expected;
};

// Rounds half away from zero and carries into seconds and minutes, e.g. 59.9999 at 3 decimals
// gives [01:00.000]. Minutes keep at least two digits with no upper bound, e.g. 6000 s gives
// [100:00.00]. Negative values, NaN and -inf give zero, while +inf and very large values saturate.
TEST(FormatLrcTag, RoundsHalfAwayFromZeroAndSaturates) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<TagCase> cases = {
        {0, 2, "[00:00.00]"},
        {1.5, 2, "[00:01.50]"},
        {1.5, 3, "[00:01.500]"},
        {0.0625, 3, "[00:00.063]"},
        {0.125, 2, "[00:00.13]"},
        {0.005, 2, "[00:00.01]"},
        {59.9999, 3, "[01:00.000]"},
        {3599.999, 2, "[60:00.00]"},
        {6000, 2, "[100:00.00]"},
        {7380.042, 3, "[123:00.042]"},
        {-0.004, 2, "[00:00.00]"},
        {-1, 3, "[00:00.000]"},
        {std::nan(""), 3, "[00:00.000]"},
        {-inf, 2, "[00:00.00]"},
        // 2^64 - 1 thousandths.
        {inf, 3, "[307445734561825:51.615]"},
        {1e300, 3, "[307445734561825:51.615]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_lrc_tag(c.seconds, c.decimals), c.expected) << c.seconds << " at " << c.decimals;
    }
}

}  // namespace
}  // namespace veldra
