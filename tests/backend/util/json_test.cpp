/*
 * Tests the JSON helpers in two groups. The first is canonical_json text (sorted keys, floats
 * always marked, invalid UTF-8 replaced), parse_json messages and its 128-level nesting limit,
 * json_equal, merge_json_object, short_decimal_value and json_number. The second is the faster
 * readers (parse_json_fields, JsonCheck, scan_object with append_object, and top_level_string),
 * each required to agree with the full parse_json on acceptance, on the values it returns and on
 * the exact error text. Fixed-seed random documents, including those from test::RandomJson, widen
 * this agreement past the hand-written cases.
 */
#include "backend/util/json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "backend/util/random_json.hpp"
#include "support/result_checks.hpp"

namespace veldra {
namespace {

// name becomes the gtest parameter name, so it may hold only letters, digits and underscores.
struct CanonicalCase {
    const char* name;
    Json value;
    std::string expected;
};

class CanonicalJsonTest : public ::testing::TestWithParam<CanonicalCase> {};

// The append form must add after existing text, not replace it.
TEST_P(CanonicalJsonTest, WritesExpectedText) {
    const auto& c = GetParam();
    EXPECT_EQ(canonical_json(c.value), c.expected);
    std::string appended = "prefix";
    append_canonical_json(appended, c.value);
    EXPECT_EQ(appended, "prefix" + c.expected);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Integers print exactly, out to int64 min and uint64 max. Floats always carry ".0" or an exponent
// and use the shortest digits that read back (0.1 + 0.2 needs 17). They stay plain from 1e-5 up to
// 1e16 exclusive: 1e15 is "1000000000000000.0" but 1e16 is "1e16", and 0.00001 stays plain but
// 0.000001 is "1e-6". Exponents have no "+" or padding, -0.0 keeps its sign, and non-finite values
// become null.
INSTANTIATE_TEST_SUITE_P(
    Numbers, CanonicalJsonTest,
    ::testing::Values(
        CanonicalCase{"int_zero", Json(0), "0"},
        CanonicalCase{"int_negative", Json(-42), "-42"},
        CanonicalCase{"int64_min", Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        CanonicalCase{"uint64_max", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        CanonicalCase{"float_whole", Json(3.0), "3.0"},
        CanonicalCase{"float_zero", Json(0.0), "0.0"},
        CanonicalCase{"float_negative_zero", Json(-0.0), "-0.0"},
        CanonicalCase{"float_hundred", Json(100.0), "100.0"},
        CanonicalCase{"float_e15_padded", Json(1e15), "1000000000000000.0"},
        CanonicalCase{"float_e15_digits_padded", Json(1.2345e15), "1234500000000000.0"},
        CanonicalCase{"float_e16_exponent", Json(1e16), "1e16"},
        CanonicalCase{"float_e16_fraction_exponent", Json(1.5e16), "1.5e16"},
        CanonicalCase{"float_e20", Json(1.2345e20), "1.2345e20"},
        CanonicalCase{"float_point_inside", Json(123.456), "123.456"},
        CanonicalCase{"float_point_at_e15", Json(123456789012345.6), "123456789012345.6"},
        CanonicalCase{"float_negative_fraction", Json(-2.5), "-2.5"},
        CanonicalCase{"float_tenth", Json(0.1), "0.1"},
        CanonicalCase{"float_shortest_sum", Json(0.1 + 0.2), "0.30000000000000004"},
        CanonicalCase{"float_e_minus5", Json(0.00001), "0.00001"},
        CanonicalCase{"float_e_minus5_digits", Json(0.000012345), "0.000012345"},
        CanonicalCase{"float_e_minus6", Json(0.000001), "1e-6"},
        CanonicalCase{"float_e_minus7", Json(1.5e-7), "1.5e-7"},
        CanonicalCase{"float_negative_exponent_form", Json(-1.5e-7), "-1.5e-7"},
        CanonicalCase{"float_large", Json(1.5e300), "1.5e300"},
        CanonicalCase{"float_max", Json(std::numeric_limits<double>::max()), "1.7976931348623157e308"},
        CanonicalCase{"float_denormal_min", Json(5e-324), "5e-324"},
        CanonicalCase{"float_nan", Json(kNaN), "null"},
        CanonicalCase{"float_inf", Json(kInf), "null"},
        CanonicalCase{"float_negative_inf", Json(-kInf), "null"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Strings, CanonicalJsonTest,
    ::testing::Values(
        CanonicalCase{"empty", Json(""), R"("")"},
        CanonicalCase{"quote_backslash", Json("a\"b\\c"), R"("a\"b\\c")"},
        CanonicalCase{"short_escapes", Json("\b\t\n\f\r"), R"("\b\t\n\f\r")"},
        CanonicalCase{"other_controls_lower_hex", Json(std::string("\x00\x01\x0b\x1f", 4)),
                      R"("\u0000\u0001\u000b\u001f")"},
        CanonicalCase{"slash_del_raw", Json("a/b\x7f"), "\"a/b\x7f\""},
        CanonicalCase{"non_ascii_raw", Json("Việt \xF0\x9F\x8E\xA4"), "\"Việt \xF0\x9F\x8E\xA4\""},
        CanonicalCase{"invalid_byte", Json("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\""},
        CanonicalCase{"truncated_sequence", Json("\xE2\x82"), "\"\xEF\xBF\xBD\""},
        CanonicalCase{"truncated_then_ascii", Json("\xE2\x82z"), "\"\xEF\xBF\xBDz\""},
        CanonicalCase{"overlong", Json("\xC0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        CanonicalCase{"surrogate", Json("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        CanonicalCase{"above_max", Json("\xF4\x90\x80\x80"),
                      "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        CanonicalCase{"lone_continuation", Json("\x80"), "\"\xEF\xBF\xBD\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys sort by raw bytes, so "B" < "a" < "aa" < the two-byte é. Arrays keep their order, and
// binary values are written as null.
INSTANTIATE_TEST_SUITE_P(
    Structure, CanonicalJsonTest,
    ::testing::Values(
        CanonicalCase{"null", Json(nullptr), "null"},
        CanonicalCase{"booleans", Json::array({true, false}), "[true,false]"},
        CanonicalCase{"empty_object", Json::object(), "{}"},
        CanonicalCase{"empty_array", Json::array(), "[]"},
        CanonicalCase{"nested_sorted",
                      Json{{"b", Json::array({1, 2.5, "x"})}, {"a", Json{{"d", nullptr}, {"c", true}}}},
                      R"({"a":{"c":true,"d":null},"b":[1,2.5,"x"]})"},
        CanonicalCase{"keys_byte_order", Json{{"\xC3\xA9", 1}, {"a", 2}, {"B", 3}, {"aa", 4}},
                      "{\"B\":3,\"a\":2,\"aa\":4,\"\xC3\xA9\":1}"},
        CanonicalCase{"keys_escaped", Json{{"x\"\n", 1}}, R"({"x\"\n":1})"},
        CanonicalCase{"array_keeps_order", Json::array({3, 1, Json::array({2.0, Json::object()})}),
                      "[3,1,[2.0,{}]]"},
        CanonicalCase{"binary_as_null", Json::binary({1, 2, 3}), "null"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every finite double must read back as itself from the text we write.
TEST(CanonicalJson, DoublesRoundTrip) {
    // A fixed seed keeps the run repeatable. Random bit patterns reach every exponent, subnormals
    // included, and non-finite patterns are skipped.
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 50000; ++i) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string text = canonical_json(Json(v));
        ASSERT_EQ(text.find_first_of("+ "), std::string::npos) << text;
        const double back = std::strtod(text.c_str(), nullptr);
        // The comparison is bitwise so that -0.0 written as "0.0" would fail.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
        auto parsed = parse_json(text);
        ASSERT_TRUE(parsed) << text;
        // A whole-valued double must come back as a float, not an integer.
        ASSERT_TRUE(parsed->is_number_float()) << text;
        ASSERT_EQ(canonical_json(*parsed), text);
    }
}

TEST(ParseJson, ParsedTextWritesBackCanonically) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"1", "1"},
        {"1.0", "1.0"},
        {"1e2", "100.0"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {" { \"z\" : [ 1 , 2 ] , \"a\" : \"\\u00e9\\/\" } ", "{\"a\":\"\xC3\xA9/\",\"z\":[1,2]}"},
        {"\"\\ud83c\\udfa4\"", "\"\xF0\x9F\x8E\xA4\""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.in);
        ASSERT_TRUE(parsed) << c.in << ": " << parsed.error().message;
        EXPECT_EQ(canonical_json(*parsed), c.out) << c.in;
    }
}

// Messages are the parser's text without its "[json.exception" tag. They must not be empty for any
// kind of fault: trailing commas or values, comments, bad UTF-8, single quotes, early end, 1e400
// or a leading mark.
TEST(ParseJson, ErrorsCarryParserMessageWithoutPrefix) {
    auto empty = parse_json("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message,
              "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
              "expected '[', '{', or a literal");

    const char* bad[] = {
        "{\"a\":1,}",
        "[1] 2",
        "/* note */ 1",
        "\"\xFF\"",
        "\"\xED\xA0\x80\"",
        "{'a':1}",
        "[1,",
        "1e400",
        ("\xEF\xBB\xBF" "1"),  // a byte-order mark is not JSON; only files may carry one
    };
    for (const char* text : bad) {
        auto result = parse_json(text);
        ASSERT_FALSE(result) << text;
        const auto& message = result.error().message;
        EXPECT_FALSE(message.empty()) << text;
        EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
    }
    // In "[1] 2" the stray value starts at the fifth character, so the column is 5.
    EXPECT_TRUE(parse_json("[1] 2").error().message.starts_with("parse error at line 1, column 5: "));
}

// JSON has no raw NUL byte anywhere: text after one is not a valid end.
TEST(ParseJson, ANulByteIsRefusedWhereverItStands) {
    using namespace std::string_literals;
    // The s suffix keeps each embedded NUL in the string; a char pointer would stop at it.
    for (const std::string& text : {"[1]\0 2"s, "{\"id\":\"x\"}\0junk"s, "1\0"s, "{\"a\":\"b\0\"}"s, "\0"s}) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(parse_json(text));
        EXPECT_FALSE(parse_json_fields(text, {"id"}));
    }
    EXPECT_EQ(parse_json("[1,\n 2]\0"s).error().message,
              "parse error at line 2, column 4: syntax error while parsing value - unexpected NUL byte");
}

TEST(ParseJson, ErrorsQuoteOnlyAShortPrefixOfTheOffendingLiteral) {
    // Quotes stop after 32 bytes and add "...", so even a 2,000,000-digit number keeps the message
    // under 200 bytes. In the é case, a cut at 32 would split its two bytes, so the quote ends
    // after 31 (the quote mark plus 30 a's).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1x", "last read: '1x'; expected end of input"},
        {std::string(2'000'000, '7') + "x", "parsing '" + std::string(32, '7') + "...'"},
        {"-" + std::string(100, '1') + "ex", "last read: '-" + std::string(31, '1') + "...'"},
        {"\"" + std::string(30, 'a') + "\u00e9\\q", "last read: '\"" + std::string(30, 'a') + "...'"},
        {"[\"" + std::string(40, 'q') + "\x01\"]", "last read: '\"" + std::string(31, 'q') + "...'"},
    };
    for (const auto& [text, ending] : cases) {
        auto result = parse_json(text);
        ASSERT_FALSE(result);
        const auto& message = result.error().message;
        EXPECT_TRUE(message.ends_with(ending)) << message.substr(0, 200);
        EXPECT_LT(message.size(), 200u);
    }
}

// nested_arrays(2) is "[[]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// nested_objects(2) is {"a":{"a":1}}.
std::string nested_objects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

// Arrays and objects count alike, up to 128 levels; wrapping 128 objects in one array makes 129. A
// hundred thousand unclosed brackets must fail on depth, not on the early end, so the limit is hit
// before the text runs out.
TEST(ParseJson, DepthLimit) {
    const std::string too_deep = "JSON nested too deeply (more than 128 levels)";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {nested_arrays(127), true},
        {nested_arrays(128), true},
        {nested_arrays(129), false},
        {nested_objects(128), true},
        {nested_objects(129), false},
        {"[" + nested_objects(127) + "]", true},
        {"[" + nested_objects(128) + "]", false},
        // Siblings do not add up: depth is the deepest path only.
        {"[" + nested_arrays(127) + "," + nested_arrays(127) + "]", true},
        {std::string(100000, '['), false},
        {nested_arrays(100000), false},
    };
    for (const auto& c : cases) {
        auto result = parse_json(c.text);
        EXPECT_EQ(result.has_value(), c.ok) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
        // The extra !result guard keeps error() from being called on a success when the EXPECT
        // above has already failed.
        if (!c.ok && !result) {
            EXPECT_EQ(result.error().message, too_deep);
        }
    }
}

// Integers and doubles differ even at equal value. Signed and unsigned integers compare by value,
// so -1 differs from uint64 max. In objects, a missing key equals a null member, and only a null
// one.
TEST(JsonEqual, KeepsIntegersAndDoublesApart) {
    struct Case {
        Json a;
        Json b;
        bool equal;
    };
    const Case cases[] = {
        {Json(1), Json(1.0), false},
        {Json(1), Json(1), true},
        {Json(1), Json(std::uint64_t{1}), true},
        {Json(std::uint64_t{1}), Json(1), true},
        {Json(-1), Json(std::numeric_limits<std::uint64_t>::max()), false},
        {Json(std::numeric_limits<std::uint64_t>::max()), Json(-1), false},
        {Json(2.5), Json(2.5), true},
        {Json(2.5), Json(2.0), false},
        {Json("1"), Json(1), false},
        {Json(nullptr), Json(nullptr), true},
        {Json(nullptr), Json(false), false},
        {Json(true), Json(true), true},
        {Json::object(), Json::array(), false},
        {Json{{"a", Json::array({1, 2})}}, Json{{"a", Json::array({1, 2})}}, true},
        {Json{{"a", Json::array({1, 2})}}, Json{{"a", Json::array({1, 2.0})}}, false},
        {Json{{"a", Json::array({1, 2})}}, Json{{"a", Json::array({2, 1})}}, false},
        {Json{{"a", 1}}, Json{{"b", 1}}, false},
        {Json{{"a", 1}}, Json{{"a", 1}, {"b", 1}}, false},
        {Json::array({1}), Json::array({1, 1}), false},
        {Json{{"k", Json{{"n", std::uint64_t{5}}}}}, Json{{"k", Json{{"n", 5}}}}, true},
        // A missing key counts as null, nothing else.
        {Json{{"a", 1}, {"b", nullptr}}, Json{{"a", 1}}, true},
        {Json{{"a", 1}}, Json{{"a", 1}, {"b", nullptr}}, true},
        {Json{{"a", 1}}, Json{{"a", 1}, {"b", false}}, false},
        {Json::object(), Json{{"x", nullptr}, {"y", nullptr}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_equal(c.a, c.b), c.equal) << canonical_json(c.a) << " vs " << canonical_json(c.b);
    }
}

// Top-level values are replaced whole, so b loses "x" and "keep". A null in the source is copied
// as a member, not taken as a deletion.
TEST(MergeJsonObject, CopiesTopLevelKeys) {
    Json target = {{"a", 1}, {"b", {{"x", 1}, {"keep", true}}}};
    merge_json_object(target, Json{{"b", {{"y", 2}}}, {"c", nullptr}});
    EXPECT_EQ(canonical_json(target), R"({"a":1,"b":{"y":2},"c":null})");
}

// If either side is not an object, the target is left as it was.
TEST(MergeJsonObject, DoesNothingUnlessBothAreObjects) {
    const Json object = {{"a", 1}};
    const Json others[] = {Json(nullptr), Json::array({1}), Json("text"), Json(3)};
    for (const auto& other : others) {
        Json target = object;
        merge_json_object(target, other);
        EXPECT_EQ(canonical_json(target), R"({"a":1})");

        Json not_object = other;
        merge_json_object(not_object, object);
        EXPECT_TRUE(json_equal(not_object, other)) << canonical_json(not_object);
    }
}

// Plain short decimals read exactly as from_chars reads them; anything else
// is left to it.
TEST(ShortDecimal, ReadsAsFromCharsDoesOrLeavesTheText) {
    // This is the reference reading, which must consume the whole text.
    const auto from_chars_value = [](std::string_view text) {
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
        return value;
    };
    struct Case {
        std::string_view text;
        bool read;
    };
    // Read are: an optional "-", then at most 15 digits, leading zeros included, with at most one
    // point between digits. Anything else returns empty, so "999999999999999" is read but sixteen
    // digits are not. Comparing bits makes "-0" keep its sign.
    const Case cases[] = {
        {"0", true},
        {"-0", true},
        {"-0.0", true},
        {"7", true},
        {"12.491", true},
        {"0.1", true},
        {"0.00000000000001", true},
        {"999999999999999", true},
        {"99999999999999.9", true},
        {"1234567890123456", false},   // sixteen digits
        {"0.000000000000001", false},  // sixteen, leading zeros counted
        {"", false},
        {"-", false},
        {".5", false},
        {"5.", false},
        {"1.2.3", false},
        {"1e5", false},
        {"+1", false},
        {"--1", false},
        {"1 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = short_decimal_value(c.text);
        ASSERT_EQ(value.has_value(), c.read);
        if (value) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*value), std::bit_cast<std::uint64_t>(from_chars_value(c.text)));
        }
    }
    // Random decimals of every length and place of the point, bit for bit.
    std::mt19937_64 random(7);
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(random() % 15);
        std::string text = random() % 2 ? "-" : "";
        // The point goes before the digit at this index only when it is above 0, so it never leads
        // or trails. For example, 3 digits with point 1 give "d.dd".
        const int point = static_cast<int>(random() % static_cast<std::uint64_t>(digits));
        for (int d = 0; d < digits; ++d) {
            if (d == point && d > 0) text.push_back('.');
            text.push_back(static_cast<char>('0' + random() % 10));
        }
        const auto value = short_decimal_value(text);
        ASSERT_TRUE(value.has_value()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*value), std::bit_cast<std::uint64_t>(from_chars_value(text))) << text;
    }
}

// Numbers become doubles. Strings count only when the whole text is a number: sign, a point at
// either end, an exponent, any-case inf/infinity and nan are allowed, and overflow gives ±inf.
// Spaces, hex, partial words, an empty text and non-number values give 0.
TEST(JsonNumber, ReadsNumbersAndFloatTexts) {
    struct Case {
        Json value;
        double expected;
    };
    const Case cases[] = {
        {Json(5), 5},
        {Json(-3), -3},
        {Json(std::numeric_limits<std::int64_t>::max()), 9223372036854775807.0},
        {Json(std::numeric_limits<std::uint64_t>::max()), 18446744073709551615.0},
        {Json(2.5), 2.5},
        {Json("1e3"), 1000},
        {Json("1E3"), 1000},
        {Json("-2"), -2},
        {Json("+1.5"), 1.5},
        {Json(".5"), 0.5},
        {Json("5."), 5},
        {Json("0.25e-1"), 0.025},
        {Json("inf"), kInf},
        {Json("-Infinity"), -kInf},
        {Json("+INF"), kInf},
        {Json("1e400"), kInf},
        {Json("-1e400"), -kInf},
        {Json("1e-400"), 0},
        {Json(" 1"), 0},
        {Json("1 "), 0},
        {Json("\t1"), 0},
        {Json(""), 0},
        {Json("+"), 0},
        {Json("-"), 0},
        {Json("+-1"), 0},
        {Json("++1"), 0},
        {Json("0x10"), 0},
        {Json("1e"), 0},
        {Json("."), 0},
        {Json("1,5"), 0},
        {Json("abc"), 0},
        {Json("infin"), 0},
        {Json("nan(1)"), 0},
        {Json(nullptr), 0},
        {Json(true), 0},
        {Json::array({1}), 0},
        {Json{{"a", 1}}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_number(c.value), c.expected) << canonical_json(c.value);
    }
    EXPECT_TRUE(std::isnan(json_number(Json("nan"))));
    EXPECT_TRUE(std::isnan(json_number(Json("-NaN"))));
}

// Only top-level keys are kept, so "status" inside cues and "id" inside nested are ignored. Values
// are kept whole, a repeated key keeps its last value, and a top level that is not an object
// yields {}.
TEST(ParseJsonFields, KeepsOnlyTheNamedTopLevelKeys) {
    struct Case {
        const char* text;
        const char* fields;  // canonical text of the result
    };
    const std::vector<Case> cases = {
        {R"({"status":"queued","id":"a","cues":[{"status":"x"}],"jobQueuedOrder":7})",
         R"({"id":"a","jobQueuedOrder":7,"status":"queued"})"},
        {R"({"nested":{"id":"inner"},"id":{"deep":[1,{"a":null}]}})", R"({"id":{"deep":[1,{"a":null}]}})"},
        {R"({"id":"first","id":"second"})", R"({"id":"second"})"},
        {R"({"jobQueuedOrder":2.0,"status":[]})", R"({"jobQueuedOrder":2.0,"status":[]})"},
        {R"({"other":1})", "{}"},
        {R"([{"id":"a"}])", "{}"},
        {R"("id")", "{}"},
        {"null", "{}"},
    };
    for (const auto& c : cases) {
        auto fields = parse_json_fields(c.text, {"id", "status", "jobQueuedOrder"});
        ASSERT_TRUE(fields) << c.text << ": " << fields.error().message;
        EXPECT_EQ(canonical_json(*fields), c.fields) << c.text;
    }
}

// Error messages match parse_json exactly: the deep case fails on depth (1 object plus 200
// arrays), and the mark is refused.
TEST(ParseJsonFields, FailsLikeParseJsonOnBadText) {
    const std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
    for (const std::string& text : {std::string(R"({"id":"a","x":[1,})"), std::string("{\"id\":\"a\"} x"), deep,
                                   std::string("\xEF\xBB\xBF{}")}) {
        auto fields = parse_json_fields(text, {"id"});
        auto whole = parse_json(text);
        ASSERT_FALSE(fields) << text;
        ASSERT_FALSE(whole);
        EXPECT_EQ(fields.error().message, whole.error().message);
    }
}

// Where a fast reader could read numbers, escapes or nesting otherwise than
// the whole parse: the same members, of the same kinds, or the same failure.
TEST(ParseJsonFields, AgreesWithTheWholeParseOnNumbersEscapesAndNesting) {
    // nest(d) puts d arrays under the object, so 127 makes 128 levels and passes while 128 makes
    // 129 and fails.
    const auto nest = [](int depth) {
        return "{\"id\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
    };
    const std::vector<std::string> texts = {
        R"({"id":0})", R"({"id":-0})", R"({"id":-0.0})", R"({"id":0.0})", R"({"id":[0,-0,{"a":-0}]})",
        R"({"id":-7})", R"({"id":7})", R"({"id":1e2})", R"({"id":2.50})", R"({"id":-1E-400})",
        R"({"id":9223372036854775807})", R"({"id":9223372036854775808})", R"({"id":18446744073709551615})",
        R"({"id":18446744073709551616})", R"({"id":-9223372036854775809})", R"({"id":1e400})",
        R"({"id":"\ud83d\ude00"})", R"({"id":"\ud800"})", R"({"id":"\udc00"})", R"({"id":"\u0000\n\/"})",
        R"({"id":{"k":1,"k":{"x":2}},"id":[true,false,null]})", nest(99), nest(101), nest(127), nest(128),
        "{\"id\":\"\xC0\xAF\"}", "\xEF\xBB\xBF{\"id\":1}", " {\"id\":1} \n", R"({"id":1,})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto fields = parse_json_fields(text, {"id"});
        const auto whole = parse_json(text);
        ASSERT_EQ(fields.has_value(), whole.has_value());
        if (!whole) {
            EXPECT_EQ(fields.error().message, whole.error().message);
            continue;
        }
        const Json expected = whole->contains("id") ? Json{{"id", (*whole)["id"]}} : Json::object();
        EXPECT_TRUE(test::same_json(*fields, expected)) << fields->dump() << " " << expected.dump();
    }
}

// Bytes as one readable line, cut short.
std::string shown(std::string_view bytes) {
    std::string out;
    for (const unsigned char c : bytes.substr(0, 160)) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Five bytes hold "\x", two hex digits and the NUL.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        out += escaped;
    }
    if (bytes.size() > 160) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// The check refuses exactly what the parser refuses, with its message.
// Read where it stands, the text is followed by digits that must not count.
// Asked for members too, it gives those the whole parse has, of the same
// kinds: "id" and the first two of the parsed object's keys.
void expect_check_agrees(JsonCheck& check, const std::string& text) {
    const auto parsed = parse_json(text);
    // The view passed to check_padded ends at the text, but the buffer goes on with digits. A
    // reader that looked past the end would lengthen a trailing number, turning "1" into
    // "1777...", and the result would differ.
    const std::string padded = text + std::string(JsonCheck::kPadding, '7');
    for (const auto& checked : {check.check(text), check.check_padded(std::string_view(padded).substr(0, text.size()))}) {
        ASSERT_EQ(checked.has_value(), parsed.has_value())
            << test::error_of(checked) << " / " << (parsed ? std::string("ok") : parsed.error().message);
        if (!parsed) EXPECT_EQ(checked.error().message, parsed.error().message);
    }
    // Besides "id", up to two of the object's keys are asked for; the loop stops once three names
    // are held.
    std::vector<std::string> names = {"id"};
    if (parsed && parsed->is_object()) {
        for (const auto& [key, value] : parsed->items()) {
            if (names.size() == 3) break;
            names.push_back(key);
        }
    }
    // The views point into names, which outlives fields.
    const std::vector<std::string_view> keys(names.begin(), names.end());
    const auto fields = check.fields(text, keys);
    ASSERT_EQ(fields.has_value(), parsed.has_value()) << test::error_of(fields);
    if (!parsed) {
        EXPECT_EQ(fields.error().message, parsed.error().message);
        return;
    }
    Json expected = Json::object();
    for (const auto& name : names) {
        // Names the parse lacks are left out of the expectation rather than set to null.
        if (parsed->is_object() && parsed->contains(name)) expected[name] = (*parsed)[name];
    }
    EXPECT_TRUE(test::same_json(*fields, expected)) << fields->dump() << " / " << expected.dump();
}

TEST(JsonCheck, AgreesWithTheParser) {
    const auto nest = [](int depth, const char* open, const char* close) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += "1";
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    // The value sits as a member before "id", so number and string reading is tested inside an
    // object, not at top level.
    const auto in_track = [](const std::string& value) { return R"({"duration":)" + value + R"(,"id":"t1"})"; };
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        // Numbers past the largest double, and below the smallest.
        {in_track("1e400"), false},
        {in_track("-1e400"), false},
        {in_track("1e309"), false},
        {in_track("1.7976931348623157e308"), true},
        {in_track("1.7976931348623159e308"), false},
        {in_track("1" + std::string(400, '0')), false},
        {in_track("1e-400"), true},
        {in_track("-1e-400"), true},
        {in_track("2e-324"), true},
        {in_track("5e-324"), true},
        {in_track("0." + std::string(500, '0') + "1"), true},
        {in_track("18446744073709551616"), true},
        {in_track("-9223372036854775809"), true},
        {in_track("-0"), true},
        {in_track("1E+2"), true},
        // Numbers JSON does not have.
        {in_track("NaN"), false},
        {in_track("Infinity"), false},
        {in_track("-Infinity"), false},
        {in_track("01"), false},
        {in_track("1."), false},
        {in_track(".5"), false},
        {in_track("+1"), false},
        {in_track("1e"), false},
        {in_track("-"), false},
        {in_track("0x10"), false},
        // Texts that are not UTF-8, and escapes that are not characters.
        {in_track("\"\xff\""), false},
        {in_track("\"\xC0\xAF\""), false},
        {in_track("\"\xED\xA0\x80\""), false},
        {in_track("\"\xF4\x90\x80\x80\""), false},
        {in_track("\"\xE1\x80\""), false},
        {in_track("\"\x80\""), false},
        {in_track("\"ễ😀\""), true},
        {in_track(R"("\ud800")"), false},
        {in_track(R"("\udc00")"), false},
        {in_track(R"("\ude00\ud83d")"), false},
        {in_track(R"("\ud83dx")"), false},
        {in_track(R"("\ud83d\u0041")"), false},
        {in_track(R"("\ud83d\ude00")"), true},
        {in_track(R"("\u00e9\/\b")"), true},
        {in_track(R"("\x41")"), false},
        {in_track(R"("\'")"), false},
        {in_track("\"a\tb\""), false},
        {in_track("\"a\x1f\""), false},
        {in_track("\"a\x7f\""), true},
        {in_track(std::string("\"a\0b\"", 5)), false},
        // Nesting at and past the limit.
        {nest(100, "[", "]"), true},
        {nest(101, "[", "]"), true},
        {nest(128, "[", "]"), true},
        {nest(129, "[", "]"), false},
        {nest(127, "{\"a\":", "}"), true},
        {nest(128, "{\"a\":", "}"), true},
        {nest(129, "{\"a\":", "}"), false},
        {"{\"a\":" + nest(127, "[", "]") + "}", true},
        {"{\"a\":" + nest(128, "[", "]") + "}", false},
        {nest(5000, "[", "]"), false},
        // What stands around the value.
        {"\xEF\xBB\xBF{}", false},
        {"{} x", false},
        {"{}}", false},
        {"{} {}", false},
        {" \t\r\n{}\n ", true},
        {"{}\f", false},
        {"", false},
        {"  ", false},
        {"{", false},
        {"\"x\"", true},
        {"null", true},
        {"nul", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{'a':1}", false},
        {"{a:1}", false},
        {"{\"a\":1 /* c */}", false},
        {"{\"a\":1,\"a\":2}", true},
        {"[1 2]", false},
    };
    // One JsonCheck serves every case, so state left over from one call would show in the next.
    JsonCheck check;
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.text));
        // Pins the parser's own answer first, so agreement cannot come from both sides being wrong
        // together.
        EXPECT_EQ(parse_json(c.text).has_value(), c.accepted);
        expect_check_agrees(check, c.text);
    }
}

// Texts too large for the fast reader: in the writer's form, respelled, or broken.
TEST(JsonCheck, AgreesWithTheParserOnLargeTexts) {
    Json track{{"id", "t1"}, {"lyrics", std::string(400 * 1024, 'x')}, {"duration", 1.5}};
    const std::string canonical = canonical_json(track);
    std::string spaced = canonical;
    spaced.insert(1, " ");
    std::string overflow = canonical;
    overflow.replace(overflow.find("1.5"), 3, "1e400");
    std::string not_utf8 = canonical;
    // The lyrics fill almost all of the text, so the midpoint lands inside them.
    not_utf8[not_utf8.size() / 2] = '\xff';
    JsonCheck check;
    for (const auto& text : {canonical, spaced, overflow, not_utf8, canonical + "x"}) {
        SCOPED_TRACE(text.size());
        expect_check_agrees(check, text);
    }
}

// Random documents in the writer's form and other spellings, mostly broken
// by one edit, through one check that keeps its buffers throughout.
TEST(JsonCheck, AgreesWithTheParserOnRandomTexts) {
    test::RandomJson r(11);
    JsonCheck check;
    int refused = 0;
    for (int n = 0; n < 10000; ++n) {
        // Half the texts are canonical and half respelled, and each gets 0 to 2 mutations.
        std::string text = r.chance(50) ? canonical_json(r.value(4)) : r.respell(r.value(4), 20);
        for (int edits = r.below(3); edits > 0; --edits) text = r.mutate(text);
        SCOPED_TRACE(shown(text));
        expect_check_agrees(check, text);
        refused += parse_json(text) ? 0 : 1;
        // An ASSERT inside expect_check_agrees returns only from that function, so the loop checks
        // here and stops at the first fatal failure.
        if (HasFatalFailure()) return;
    }
    // Between 1000 and 9000 refusals out of 10000 keeps both accepted and refused texts well
    // represented.
    EXPECT_GT(refused, 1000);
    EXPECT_LT(refused, 9000);
}

// Canonical text (sorted, unique keys at every level) gives a scan, and append_object writes it
// without the dropped keys, with set's members merged in sorted place. Other orders, duplicates or
// a non-object give an empty inner result rather than an error. The spaced case shows whitespace
// and 1e2 are still accepted, rewritten as 100.0.
TEST(ScanObject, DropsSetsAndCapturesTopLevelKeysOfCanonicalText) {
    const std::string_view drop[] = {"media", "review"};
    const std::string_view capture[] = {"media", "cues", "a"};
    const Json set{{"canPlay", true}, {"zz", Json::array({1})}};
    struct Case {
        const char* text;
        const char* out;  // nullptr: falls back (false)
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"media":"/x","review":{"media":1},"title":"T"})", R"({"a":1,"canPlay":true,"title":"T","zz":[1]})"},
        {R"({"canPlay":false,"cues":[{"a":1.50,"b":"\u00e9\n"}],"media":{"deep":[[]]}})",
         R"({"canPlay":true,"cues":[{"a":1.5,"b":"é\n"}],"zz":[1]})"},
        {"{}", R"({"canPlay":true,"zz":[1]})"},
        {R"({ "a" : 1e2 , "b" : [ true , null ] })", R"({"a":100.0,"b":[true,null],"canPlay":true,"zz":[1]})"},
        {R"({"b":1,"a":2})", nullptr},
        {R"({"a":{"y":1,"x":2}})", nullptr},
        {R"({"a":1,"a":2})", nullptr},
        {"[1,2]", nullptr},
        {"null", nullptr},
    };
    for (const auto& c : cases) {
        auto scan = scan_object(c.text, drop, capture);
        ASSERT_TRUE(scan) << c.text << ": " << scan.error().message;
        if (!c.out) {
            EXPECT_FALSE(*scan) << c.text;
            continue;
        }
        ASSERT_TRUE(*scan) << c.text;
        std::string out = "prefix";
        append_object(out, **scan, set);
        EXPECT_EQ(out, std::string("prefix") + c.out) << c.text;
        // Captured values are whole documents, dropped or not.
        const auto whole = parse_json(c.text).value();
        for (auto key : capture) {
            const std::string k(key);
            // "absent" marks a missing key on both sides, so a capture found in only one of them
            // fails.
            EXPECT_EQ(canonical_json((*scan)->captured.value(k, Json("absent"))), canonical_json(whole.value(k, Json("absent"))))
                << c.text << " " << k;
        }
    }
    auto broken = scan_object(R"({"a":[1,})", drop, capture);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, parse_json(R"({"a":[1,})").error().message);
}

TEST(ScanObject, MatchesBuildingTheDocument) {
    // Random documents written canonically, rewritten both ways.
    std::mt19937 rng(7);
    const std::string_view drop[] = {"b", "media"};
    std::function<Json(int)> random_value = [&](int depth) -> Json {
        // Below depth 3 only scalars (cases 0 to 4) are drawn, which bounds the nesting.
        switch (rng() % (depth > 3 ? 5 : 7)) {
            case 0: return nullptr;
            case 1: return rng() % 2 == 0;
            case 2: return static_cast<int>(rng() % 2000) - 1000;
            // Multiples of 1/64 shifted by 700 are exact in binary, so the values survive writing
            // and reading unchanged.
            case 3: return static_cast<double>(rng() % 100000) / 64.0 - 700;
            // Every string holds a newline, a quote and é, so escaping and raw UTF-8 are
            // exercised.
            case 4: return std::string(1 + rng() % 5, static_cast<char>('a' + rng() % 26)) + "\n\"é";
            case 5: {
                Json a = Json::array();
                for (unsigned i = 0, n = rng() % 4; i < n; ++i) a.push_back(random_value(depth + 1));
                return a;
            }
            default: {
                Json o = Json::object();
                for (unsigned i = 0, n = rng() % 5; i < n; ++i) o[std::string(1, static_cast<char>('a' + rng() % 8))] = random_value(depth + 1);
                return o;
            }
        }
    };
    for (int i = 0; i < 500; ++i) {
        Json doc = Json::object();
        for (unsigned k = 0, n = rng() % 8; k < n; ++k) {
            doc[std::string(1, static_cast<char>('a' + rng() % 8))] = random_value(1);
        }
        if (rng() % 3 == 0) doc["media"] = "/x.mp3";
        const Json set{{"canPlay", rng() % 2 == 0}, {"c", 5}};
        std::string fast;
        const std::string_view capture[] = {"a", "media"};
        auto scan = scan_object(canonical_json(doc), drop, capture);
        ASSERT_TRUE(scan && *scan);
        append_object(fast, **scan, set);
        for (auto key : capture) {
            const std::string k(key);
            ASSERT_TRUE(json_equal((*scan)->captured.value(k, Json()), doc.value(k, Json())));
        }
        // The slow path removes the dropped keys and merges set, which must give the same text as
        // the scan.
        Json slow = doc;
        for (auto key : drop) slow.erase(std::string(key));
        merge_json_object(slow, set);
        ASSERT_EQ(fast, canonical_json(slow)) << canonical_json(doc);
    }
}

// The walk gives what reading the whole document gives, or the same failure,
// for text whose other members are sound (it steps over their values).
TEST(TopLevelString, AgreesWithTheFullReader) {
    // A 70000-byte string makes the walk cross a long value.
    const std::string big(70000, 'x');
    const std::string cases[] = {
        R"({"cues":[{"id":"1"}],"id":"a","media":"/m/a.mp4","title":"t"})",
        R"({ "media" : "/m/b.mp4" , "z" : [1, 2] })",
        R"({"id":"a"})",
        R"({"media":12})",
        R"({"media":null})",
        R"({"media":"a","media":"b"})",
        R"({"media":"a","media":1})",
        R"({"med\u0069a":"escaped key"})",
        R"({"media":"tab\tand \u00e9"})",
        R"(["media","a"])",
        R"("media")",
        R"({"media":"a"} x)",
        R"({"media":"a","cues":[1,)",
        "{\"media\":\"a\",\"t\":\"\xff\"}",
        "{\"media\":\"" + big + "\"}",
        "",
    };
    for (const auto& text : cases) {
        std::string walked_text = text;
        const auto walked = top_level_string(walked_text, "media");
        // The text handed to the walk must come back byte for byte.
        EXPECT_EQ(walked_text, text);
        const auto fields = parse_json_fields(text, {"media"});
        if (!fields) {
            ASSERT_FALSE(walked) << text;
            EXPECT_EQ(walked.error().message, fields.error().message) << text;
            continue;
        }
        ASSERT_TRUE(walked) << text << ": " << walked.error().message;
        const auto member = fields->find("media");
        // A missing or non-string member gives an empty result. Duplicates follow the last value,
        // so "a" then 1 yields nothing.
        if (member == fields->end() || !member->is_string()) {
            EXPECT_FALSE(walked->has_value()) << text;
        } else {
            EXPECT_EQ(walked->value_or("<none>"), member->get<std::string>()) << text;
        }
    }
}

}  // namespace
}  // namespace veldra
