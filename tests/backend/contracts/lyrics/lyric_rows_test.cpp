// read_lyric_rows gives parse_lyrics' rows or its failure, with one storage
// reused from call to call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/contracts/lyrics.hpp"

namespace veldra::test {
namespace {

// Each text goes through both functions, and the results must agree: the same success, the same
// failure message, and on success the same row count plus the same text and time in every row,
// with ids being 1-based position strings.
TEST(ReadLyricRows, SameRowsAndFailuresAsParseLyrics) {
    const std::vector<std::string> texts = {
        "one\ntwo\nthree\nfour\n",
        "a",
        "",
        "\n",
        " \n\t",
        "\xEF\xBB\xBF[00:01.00]a\r\n[00:02.50]b\n\n[ar:x]\n",
        "[offset:-1500]\n[00:01.00][00:03.00]twice\n[00:02]x\n",
        "[00:01.00]a <00:01.50>word\n",
        "[1:2x] bad\n",
        "[00:01.00]a\nplain line\n[tag:value]\n",
        "[99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
        "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
        "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
        "9999999999:00.00]a\n",
        std::string(kMaxLyricRows, '\n') + "x",
        [] {
            std::string many;
            // The loop runs kMaxLyricRows + 1 times, so this text has one row more than the limit
            // allows.
            for (std::size_t i = 0; i <= kMaxLyricRows; ++i) many += "row\n";
            return many;
        }(),
        "after\nthe\nlong\none",
    };
    // One LyricRows is reused for every text, so each comparison also shows that rows left by an
    // earlier call, whether it succeeded or failed, do not leak into the next result.
    LyricRows rows;
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const auto parsed = parse_lyrics(text);
        const auto read = read_lyric_rows(text, rows);
        ASSERT_EQ(read.has_value(), parsed.has_value());
        if (!parsed) {
            EXPECT_EQ(read.error().message, parsed.error().message);
            continue;
        }
        ASSERT_EQ(rows.rows.size(), parsed->size());
        for (std::size_t i = 0; i < rows.rows.size(); ++i) {
            const auto& row = rows.rows[i];
            const Json& want = (*parsed)[i];
            EXPECT_EQ(want["id"], std::to_string(i + 1));
            EXPECT_EQ(row.text, want["text"].get<std::string>());
            // A row's optional time must be present exactly when the JSON time is a number; an
            // untimed row is JSON null.
            ASSERT_EQ(row.time.has_value(), want["time"].is_number());
            if (row.time) EXPECT_EQ(*row.time, want["time"].get<double>());
        }
    }
}

}  // namespace
}  // namespace veldra::test
