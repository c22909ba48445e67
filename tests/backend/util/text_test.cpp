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

TEST(QuotedBytes, ShowsEveryByteUnambiguously) {
    EXPECT_EQ(quoted_bytes("/tmp/\xff"), R"("/tmp/\xFF")");
    EXPECT_EQ(quoted_bytes("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(quoted_bytes("tab\there"), R"("tab\u{9}here")");
    EXPECT_EQ(quoted_bytes("Việt"), "\"Việt\"");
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
