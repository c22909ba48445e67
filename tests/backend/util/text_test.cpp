/*
 * Unit tests for the text helpers: UTF-8 checking and decoding, Unicode white space and trimming,
 * byte quoting for messages, percent decoding, query parsing and unsigned decimal parsing. Each
 * test feeds literal inputs to one helper and compares the exact result, and quoted_bytes labels
 * failures so that stray bytes stay visible.
 */
#include <gtest/gtest.h>

#include "backend/util/text.hpp"

namespace veldra {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"Tiếng Việt ✓ 𝄞", true},
        {"\xff", false},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong "/"
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"ok\xe1\xbb", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << quoted_bytes(text);
}

TEST(WhiteSpace, IsTheUnicodePropertyAndTrimsByCodePoint) {
    int count = 0;
    // Looping over every code point up to U+10FFFF pins is_white_space to exactly the 25 members
    // of the Unicode White_Space property, not just to the samples below.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_white_space(c);
    EXPECT_EQ(count, 25);
    for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u200A', U'\u2029', U'\u3000'}) {
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'\u200B', U'\uFEFF', U'\u180E', U'a', U'\0'}) EXPECT_FALSE(is_white_space(c));

    const std::string nbsp = "\u00A0", ideographic = "\u3000";
    // Trimming works by code point, so multi-byte spaces at either end go whole and the accented
    // letters inside stay intact.
    EXPECT_EQ(trim_white_space(nbsp + " Lời\t" + ideographic), "Lời");
    EXPECT_EQ(trim_white_space_start(" \u2028a b "), "a b ");
    EXPECT_EQ(trim_white_space_end(" a b\u0085\n"), " a b");
    // Text that ends in ASCII other than white space, after bytes that are not UTF-8.
    EXPECT_EQ(trim_white_space_end("x \xE2" "a"), "x \xE2" "a");
    // Trailing space and tab still go after an incomplete sequence, and the loose bytes before
    // them are kept unchanged.
    EXPECT_EQ(trim_white_space_end("x\xE2\x80 \t"), "x\xE2\x80");
    EXPECT_EQ(trim_white_space(ideographic + nbsp), "");
    // A zero-width space is not white space and stays.
    EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");
}

TEST(NextCodePoint, DecodesAndReplacesIllFormedParts) {
    // The literal is split before "b" so that the hex escape ends there; otherwise "b" would be
    // read as one more hex digit of \xbb.
    const std::string text = "a\u1EA1\xff\xe1\xbb" "b";
    std::size_t i = 0;
    std::vector<char32_t> got;
    while (i < text.size()) got.push_back(next_code_point(text, i));
    // Each ill-formed part gives one U+FFFD: one for the stray byte, and one for the two bytes
    // before "b" together.
    EXPECT_EQ(got, (std::vector<char32_t>{U'a', U'\u1EA1', U'\uFFFD', U'\uFFFD', U'b'}));
}

TEST(QuotedBytes, ShowsEveryByteUnambiguously) {
    EXPECT_EQ(quoted_bytes("/tmp/\xff"), R"("/tmp/\xFF")");
    EXPECT_EQ(quoted_bytes("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(quoted_bytes("tab\there"), R"("tab\u{9}here")");
    EXPECT_EQ(quoted_bytes("Việt"), "\"Việt\"");
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
    EXPECT_EQ(percent_decode("a%20b%2Fc%2e"), "a b/c.");
    // Plus stays a plus here; only parse_query_pairs turns it into a space.
    EXPECT_EQ(percent_decode("k=v+w"), "k=v+w");
    EXPECT_EQ(percent_decode("%e1%BA%A1"), "\u1EA1");
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
    for (const char* broken : {"%", "%2", "a%g0", "%%", "x%2"}) EXPECT_EQ(percent_decode(broken), std::nullopt) << broken;
}

TEST(QueryPairs, DecodesFormEncodingAndKeepsTheFirstOfARepeatedName) {
    using Pairs = std::map<std::string, std::string>;
    // Empty pieces are skipped, a name without "=" gets an empty value, and a repeated name keeps
    // its first value, so "a=1&&b&a=2" gives a=1 and b empty. Plus becomes a space while %2B stays
    // a plus, and names decode too. A broken escape, or escapes that decode to bytes that are not
    // UTF-8, refuse the whole query.
    const std::vector<std::pair<std::string_view, std::optional<Pairs>>> cases = {
        {"", Pairs{}},
        {"key=abc", Pairs{{"key", "abc"}}},
        {"a=1&&b&a=2", Pairs{{"a", "1"}, {"b", ""}}},
        {"k=a+b%2Bc", Pairs{{"k", "a b+c"}}},
        {"%6B%65y=x%3D", Pairs{{"key", "x="}}},
        {"k=%", std::nullopt},
        {"k=%ff", std::nullopt},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(parse_query_pairs(query), expected) << query;
}

TEST(ParseUnsigned, FollowsTheDecimalRules) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"0", 0, ""},
        {"+42", 42, ""},
        {"0004294967295", 4294967295u, ""},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-0", std::nullopt, "invalid digit found in string"},
        {"12a", std::nullopt, "invalid digit found in string"},
        {"++1", std::nullopt, "invalid digit found in string"},
        {"4294967296", std::nullopt, "number too large to fit in target type"},
        // Digits are read left to right: the overflow comes before the letter.
        {"99999999999x", std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto got = parse_unsigned<std::uint32_t>(c.text);
        if (c.value) {
            // ASSERT ends the test at the first wrong case, so *got and got.error() are only read
            // when they exist.
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message, c.message) << c.text;
        }
    }
}

}  // namespace
}  // namespace veldra
