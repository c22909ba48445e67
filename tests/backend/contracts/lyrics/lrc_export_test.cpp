/*
 * Tests export_lrc, which turns timed rows and an offset into LRC text or fails with a message.
 * The cases cover the single precision chosen for a whole file, rounding and carry, the offset,
 * texts written unchanged, the refusals with their row numbers, and the largest time a tag can
 * hold. Two seeded random tests then check that parse_lyrics reads an exported file back to the
 * same times and texts, starting either from generated rows or from randomly written LRC.
 */
#include "backend/contracts/lrc_export.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/contracts/lyrics.hpp"
#include "support/result_checks.hpp"

namespace veldra {
namespace {

using test::error_of;

// Every row carries id "1"; ids need not differ because the export writes only times and texts.
Json row(Json time, Json text = "la") { return Json{{"id", "1"}, {"text", std::move(text)}, {"time", std::move(time)}}; }

JsonList timed(std::initializer_list<double> times) {
    JsonList rows;
    for (double t : times) rows.push_back(row(t));
    return rows;
}

struct ExportCase {
    const char* name;
    JsonList rows;
    double offset;
    std::string expected;  // the file, or the message when `fails`
    bool fails = false;
};

// The message naming a 1-based row; row_message(3) blames the third row.
std::string row_message(int i) { return "Mốc dòng " + std::to_string(i) + " không hợp lệ hoặc sai thứ tự."; }

void expect_export(const ExportCase& c) {
    auto out = export_lrc(c.rows, c.offset);
    if (c.fails) {
        EXPECT_EQ(error_of(out), c.expected) << c.name;
    } else {
        ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message;
        EXPECT_EQ(*out, c.expected) << c.name;
    }
}

// Two decimals are written only when every shifted time is a whole number of hundredths, allowing
// tiny noise; otherwise every line gets three, so 4.125 alone moves all four lines to three.
// 0.0625 s is 62.5 ms and rounds to 63. 59.9999 s rounds to 60000 ms and carries to 01:00.000.
// 6000 s is 100 minutes, so the minutes grow past two digits.
TEST(ExportLrc, ChoosesOnePrecisionForTheWholeFile) {
    const std::vector<ExportCase> cases = {
        {"hundredths", timed({1.5, 2.25, 3}), 0, "[00:01.50]la\n[00:02.25]la\n[00:03.00]la\n"},
        {"one thousandth switches every line",
         timed({1.5, 2.25, 3, 4.125}),
         0,
         "[00:01.500]la\n[00:02.250]la\n[00:03.000]la\n[00:04.125]la\n"},
        {"half a thousandth rounds away from zero", timed({0.0625}), 0, "[00:00.063]la\n"},
        {"rounding carries into the minutes", timed({59.9999}), 0, "[01:00.000]la\n"},
        {"three minute digits", timed({6000}), 0, "[100:00.00]la\n"},
        {"first time exactly zero", timed({0, 0}), 0, "[00:00.00]la\n[00:00.00]la\n"},
        {"noise below 1e-7 hundredths keeps two decimals", timed({1.2300000005}), 0, "[00:01.23]la\n"},
        {"noise above it gives three", timed({1.230001}), 0, "[00:01.230]la\n"},
        {"integer times", JsonList{row(3), row(61)}, 0, "[00:03.00]la\n[01:01.00]la\n"},
        {"offset shifts every time", timed({1, 2.5}), 0.25, "[00:01.25]la\n[00:02.75]la\n"},
        {"offset decides the precision", timed({1, 2}), 0.001, "[00:01.001]la\n[00:02.001]la\n"},
        {"negative offset down to zero", timed({3, 4}), -3, "[00:00.00]la\n[00:01.00]la\n"},
    };
    // 1.2300000005 is 123.00000005 hundredths, off by 5e-8, so it keeps two decimals. 1.230001 is
    // off by 1e-4 and needs three.
    for (const auto& c : cases) expect_export(c);
}

TEST(ExportLrc, WritesTextsAsTheyAre) {
    // Text is written exactly as given, leading spaces kept. An empty, null, numeric or missing
    // text leaves nothing after the tag, and other keys are ignored.
    const JsonList rows = {
        row(1, "  Em ơi Hà Nội phố"),
        row(2, ""),
        row(3, nullptr),
        row(4, 12),
        Json{{"time", 5}},
        Json{{"id", "6"}, {"text", "cue"}, {"time", 6}, {"state", "present"}, {"reviewed", true}},
    };
    auto out = export_lrc(rows, 0);
    ASSERT_OK(out);
    EXPECT_EQ(*out, "[00:01.00]  Em ơi Hà Nội phố\n[00:02.00]\n[00:03.00]\n[00:04.00]\n[00:05.00]\n[00:06.00]cue\n");
}

TEST(ExportLrc, RefusesRowsWithoutANumericTime) {
    // Every row is checked for a numeric time before any order check, so in "after a row out of
    // order" the bad time of row 3 wins over row 2 going back. A shifted time that is below zero,
    // NaN, infinite or overflowing gets the per-row message: 3 − 5 = −2 blames row 1, and 1.7e308
    // + 1e308 overflows to infinity at row 2.
    const std::string bad = "Mốc không hợp lệ.";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<ExportCase> cases = {
        {"row not an object", JsonList{Json::array({1.0})}, 0, bad, true},
        {"time missing", JsonList{Json{{"text", "a"}}}, 0, bad, true},
        {"time null", JsonList{row(nullptr)}, 0, bad, true},
        {"time as text", JsonList{row("1.5")}, 0, bad, true},
        {"time boolean", JsonList{row(true)}, 0, bad, true},
        // Every row is looked at before the order and count checks.
        {"after a row out of order", JsonList{row(5), row(1), row("x")}, 0, bad, true},
        {"empty list", JsonList{}, 0, "LRC không có mốc thời gian hợp lệ.", true},
        {"offset below zero", timed({3, 4}), -5, row_message(1), true},
        {"times going backwards", timed({1, 3, 2}), 0, row_message(3), true},
        {"negative time", timed({-0.01}), 0, row_message(1), true},
        {"NaN offset", timed({1}), nan, row_message(1), true},
        {"infinite offset", timed({1}), inf, row_message(1), true},
        {"shift overflows", timed({1, 1.7e308}), 1e308, row_message(2), true},
        {"infinite time in memory", JsonList{row(1), row(inf)}, 0, row_message(2), true},
    };
    for (const auto& c : cases) expect_export(c);

    // Too many rows gives the same message as none at all. Exactly kMaxLyricRows rows pass, equal
    // times included.
    JsonList many(kMaxLyricRows + 1, row(1));
    EXPECT_EQ(error_of(export_lrc(many, 0)), "LRC không có mốc thời gian hợp lệ.");
    many.pop_back();
    EXPECT_OK(export_lrc(many, 0));
}

TEST(ExportLrc, RefusesTimesNoTagCanHold) {
    // A tag counts at most 2^64 - 1 units; a larger time would be written as
    // a different, wrong one.
    auto hundredths = export_lrc(timed({1, 1e17}), 0);
    // 1e17 s is 1e19 hundredths, under 2^64 − 1 (about 1.8e19), and prints as 1666666666666666
    // minutes and 40 seconds. 1e18 s needs 1e20 hundredths and fails. A first time of 0.001 forces
    // thousandths, so 1e17 s then needs 1e20 units and fails too.
    ASSERT_OK(hundredths);
    EXPECT_EQ(*hundredths, "[00:01.00]la\n[1666666666666666:40.00]la\n");
    EXPECT_EQ(error_of(export_lrc(timed({1, 1e18}), 0)), row_message(2));
    EXPECT_EQ(error_of(export_lrc(timed({0.001, 1e17}), 0)), row_message(2));
}

// Texts that read back as themselves after a line tag.
const std::vector<std::string> kTexts = {
    "Em ơi Hà Nội phố",
    "Ta còn em một màu hoa sữa",
    "",
    "  lùi vào đêm",
    "\u00A0khoảng lặng",
    "la la la",
    "[ar:not a header after a tag]",
    "[offset:500]",
    "<3 em",
    "x < 1:2",
    "a\tb",
};

// Rows and an offset for one round trip.
struct Generated {
    JsonList rows;
    double offset;
};

Generated generate_rows(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<std::size_t> count(1, 60);
    std::uniform_int_distribution<std::size_t> text(0, kTexts.size() - 1);
    const int kind = pick(rng) % 4;  // hundredths, thousandths, any double, mixed
    // One start in five is exactly 0; otherwise it is a uniform time under 30 s, rounded to the
    // kind's unit.
    double t = pick(rng) < 20 ? 0.0 : std::uniform_real_distribution<double>(0, 30)(rng);
    if (kind == 0) t = std::round(t * 100) / 100;
    if (kind == 1) t = std::round(t * 1000) / 1000;

    Generated g;
    const std::size_t n = count(rng);
    for (std::size_t i = 0; i < n; ++i) {
        Json time = t;
        // Whole times are sometimes stored as integers, so both number forms go through the
        // export.
        if (t == std::floor(t) && pick(rng) < 30) time = static_cast<std::int64_t>(t);
        g.rows.push_back(Json{{"id", std::to_string(i + 1)}, {"text", kTexts[text(rng)]}, {"time", time}});

        const int r = pick(rng);
        // 15 in 100 steps are zero, giving equal times. 5 in 100 jump by 1000 to 200000 s,
        // reaching long minute fields. The rest move by under 8 s.
        double step = r < 15 ? 0.0 : r < 20 ? std::uniform_real_distribution<double>(1000, 200000)(rng)
                                            : std::uniform_real_distribution<double>(0, 8)(rng);
        // In the mixed kind each step is rounded by its own draw, with 2 meaning not at all, so
        // one file can mix precisions.
        const int k = kind == 3 ? pick(rng) % 3 : kind;
        if (k == 0) step = std::round(step * 100) / 100;
        if (k == 1) step = std::round(step * 1000) / 1000;
        t += step;
    }
    const double first = g.rows.front()["time"].get<double>();
    const int o = pick(rng);
    // 40% of lists get no offset, 15% get 0.25, and 15% get −first, which moves the first time
    // exactly to 0. The rest get a uniform offset from −first up to 10. Since times never
    // decrease, no shifted time goes below zero.
    g.offset = o < 40 ? 0.0 : o < 55 ? 0.25 : o < 70 ? -first : std::uniform_real_distribution<double>(-first, 10)(rng);
    return g;
}

TEST(ExportLrc, ReadsBackTheSameTimesToThePrecisionWritten) {
    // A fixed seed makes every run draw the same 400 lists.
    std::mt19937_64 rng(20240611);
    for (int iteration = 0; iteration < 400; ++iteration) {
        const auto g = generate_rows(rng);
        auto file = export_lrc(g.rows, g.offset);
        ASSERT_TRUE(file.has_value()) << iteration << ": " << file.error().message;

        const auto close = file->find(']');
        // Reads the first tag: in "[00:01.500]" the '.' is four characters before ']', so three
        // decimals were used.
        const bool thousandths = close - file->rfind('.', close) == 4;  // "[mm:ss.xxx]"
        // Two decimals are chosen only when every time already is a whole
        // number of hundredths.
        const double tolerance = thousandths ? 0.0005 + 1e-9 : 1e-9;

        auto back = parse_lyrics(*file);
        ASSERT_TRUE(back.has_value()) << iteration << ": " << back.error().message << "\n" << *file;
        ASSERT_EQ(back->size(), g.rows.size()) << iteration;
        for (std::size_t i = 0; i < back->size(); ++i) {
            const double want = g.rows[i]["time"].get<double>() + g.offset;
            const double got = (*back)[i]["time"].get<double>();
            // Beyond 1e6 s the tolerance grows in proportion, ten times for a 1e7 s time, allowing
            // for the coarser doubles there.
            EXPECT_NEAR(got, want, tolerance * std::max(1.0, want / 1e6)) << iteration << " row " << i + 1 << "\n"
                                                                         << *file;
            EXPECT_EQ((*back)[i]["text"], g.rows[i]["text"]) << iteration << " row " << i + 1;
        }
    }
}

// A tag for `ms` milliseconds in one of the forms the parser accepts.
std::string random_tag(std::mt19937_64& rng, std::uint64_t ms) {
    std::uniform_int_distribution<int> pick(0, 99);
    // Minutes are written without padding, then sometimes zero-padded up to three digits.
    std::string minutes = std::to_string(ms / 60000);
    while (minutes.size() < 3 && pick(rng) < 40) minutes.insert(0, "0");
    const std::uint64_t sec = ms / 1000 % 60;
    const std::uint64_t frac = ms % 1000;
    std::string tag = "[" + minutes + ":" + (sec < 10 ? "0" : "") + std::to_string(sec);
    // Uses the fewest digits that keep the value, or sometimes more. frac 250 takes 2 or 3 digits,
    // frac 500 may take 1, and frac 0 may drop the fraction. The "%03u" text is cut to that
    // length, so "500" becomes "5".
    int digits = frac % 10 != 0 ? 3 : frac % 100 != 0 ? 2 + pick(rng) % 2 : 1 + pick(rng) % 3;
    if (frac == 0 && pick(rng) < 40) digits = 0;
    if (digits > 0) {
        char fraction[4];
        std::snprintf(fraction, sizeof fraction, "%03u", static_cast<unsigned>(frac));
        // The fraction is separated by either '.' or ':'.
        tag += pick(rng) < 50 ? "." : ":";
        tag.append(fraction, static_cast<std::size_t>(digits));
    }
    return tag + "]";
}

TEST(ExportLrc, RoundTripsParsedLrc) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<std::size_t> text(0, kTexts.size() - 1);
    for (int iteration = 0; iteration < 300; ++iteration) {
        // Header and offset lines come before the first tag, and the header ends in CRLF.
        std::string lrc = pick(rng) < 50 ? "[ti:Bài hát]\r\n" : "";
        if (pick(rng) < 30) lrc += "[offset:" + std::to_string(pick(rng) * 10) + "]\n";
        // Starts at 0 or at a multiple of 137 ms up to 13563 ms.
        std::uint64_t ms = pick(rng) < 20 ? 0 : static_cast<std::uint64_t>(pick(rng)) * 137;
        const int lines = 1 + pick(rng) % 40;
        for (int i = 0; i < lines; ++i) {
            lrc += random_tag(rng, ms);
            // Some lines carry a second tag up to 297 ms later.
            if (pick(rng) < 15) {
                ms += static_cast<std::uint64_t>(pick(rng)) * 3;
                lrc += random_tag(rng, ms);
            }
            lrc += kTexts[text(rng)] + (pick(rng) < 30 ? "\r\n" : "\n");
            const int r = pick(rng);
            // Steps are 0, a jump of at least 6,000,000 ms (100 minutes) to give three-digit
            // minutes, or up to 5247 ms.
            ms += r < 10 ? 0 : r < 15 ? 6'000'000 + static_cast<std::uint64_t>(pick(rng)) * 7919
                                      : static_cast<std::uint64_t>(pick(rng)) * 53;
        }

        auto rows = parse_lyrics(lrc);
        ASSERT_TRUE(rows.has_value()) << lrc;
        auto file = export_lrc(*rows, 0);
        ASSERT_TRUE(file.has_value()) << file.error().message << "\n" << lrc;
        auto back = parse_lyrics(*file);
        ASSERT_TRUE(back.has_value()) << *file;
        ASSERT_EQ(back->size(), rows->size()) << lrc << "\n" << *file;
        for (std::size_t i = 0; i < rows->size(); ++i) {
            // Times are compared to within 1e-9, so the export must keep whatever precision the
            // parsed times have.
            EXPECT_NEAR((*back)[i]["time"].get<double>(), (*rows)[i]["time"].get<double>(), 1e-9)
                << lrc << "\n" << *file;
            EXPECT_EQ((*back)[i]["text"], (*rows)[i]["text"]);
        }
    }
}

// Texts that hold a word-tag-like run or end in '\r' export without error but do not parse back
// the same.
TEST(ExportLrc, SomeAcceptedRowsDoNotReadBack) {
    // The export writes texts as they are; these lyric texts were accepted
    // when the track was made, but their exported file is not read the same.
    auto word_tag = export_lrc(JsonList{row(1, "la <3:00")}, 0);
    ASSERT_OK(word_tag);
    // The "<3:00" inside the text reads as a word tag, which the parser refuses.
    EXPECT_EQ(error_of(parse_lyrics(*word_tag)), "Nhập lời hoặc LRC từng dòng; chưa hỗ trợ mốc từng từ.");

    auto carriage_return = export_lrc(JsonList{row(1, "a\r")}, 0);
    ASSERT_OK(carriage_return);
    auto back = parse_lyrics(*carriage_return);
    ASSERT_OK(back);
    // The trailing '\r' is lost on reading back.
    EXPECT_EQ((*back)[0]["text"], "a");
}

}  // namespace
}  // namespace veldra
