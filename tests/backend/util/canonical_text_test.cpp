#include "backend/util/canonical_text.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <vector>

#include "backend/util/random_json.hpp"

namespace veldra {
namespace {

using test::RandomJson;
using test::same_json;

// The definition the check must meet: the text parses and the writer gives
// it back unchanged.
bool written_by_writer(std::string_view text) {
    auto parsed = parse_json(text);
    return parsed && canonical_json(*parsed) == text;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
    std::string text;
    bool canonical;
};

TEST(CanonicalText, AcceptsExactlyWhatTheWriterGivesBack) {
    const Case cases[] = {
        // Values and white space.
        {"{}", true}, {"[]", true}, {"null", true}, {"true", true}, {"false", true}, {R"("")", true},
        {"{ }", false}, {"[1, 2]", false}, {" 1", false}, {"1\n", false}, {"", false}, {"nul", false},
        {"True", false}, {"[1]x", false}, {"[1,]", false}, {R"({"a":1,})", false}, {R"({"a"})", false}, {"{", false},
        {"\xEF\xBB\xBF{}", false},
        // Keys: strictly ascending by their contents' bytes, at every level.
        {R"({"":1,"a":2,"b":3})", true}, {R"({"b":1,"a":2})", false}, {R"({"a":1,"a":2})", false},
        {R"({"a":{"y":1,"x":2}})", false}, {R"({"z":1,"é":2})", true}, {R"({"é":1,"z":2})", false},
        {R"({"\n":1,"A":2})", true}, {R"({"A":1,"\n":2})", false}, {R"({"\u001f":1,"\"":2})", true},
        {R"({"a":1,"a\"":2})", true}, {R"({"a\"":1,"a":2})", false},
        // Strings: raw UTF-8, the writer's escapes only.
        {R"("/")", true}, {R"("\/")", false}, {"\"é😀\x7f\"", true}, {R"("\u00e9")", false}, {R"("\u001f")", true},
        {R"("\u001F")", false}, {R"("\u0008")", false}, {R"("\b\f\n\r\t\"\\")", true}, {R"("\u0000")", true},
        {R"("\u0020")", false}, {R"("\ud83d\ude00")", false}, {"\"\t\"", false}, {"\"\xC3\x28\"", false},
        {"\"\xED\xA0\x80\"", false}, {"\"\xC0\xAF\"", false}, {R"("\x")", false}, {R"("abc)", false},
        // Integers: in range as the parser reads them.
        {"0", true}, {"-0", false}, {"00", false}, {"01", false}, {"18446744073709551615", true},
        {"18446744073709551616", false}, {"-9223372036854775808", true}, {"-9223372036854775809", false},
        // Floats: the writer's layout with the shortest round-trip digits.
        {"1.5", true}, {"1.50", false}, {"100.0", true}, {"1e2", false}, {"1E2", false}, {"0.0", true},
        {"-0.0", true}, {"0.00", false}, {"0.1", true}, {"0.1e1", false}, {"0.00001", true}, {"0.000001", false},
        {"1e-6", true}, {"1e-06", false}, {"1e-5", false}, {"1.5e-7", true}, {"1.50e-7", false},
        {"1000000000000000.0", true}, {"10000000000000000.0", false}, {"1e16", true}, {"1e+16", false},
        {"1.0e16", false}, {"10e15", false}, {"123456789012345.6", true}, {"1.2345e20", true},
        {"0.30000000000000004", true}, {"0.30000000000000005", false}, {"9007199254740993.0", false},
        {"9007199254740992.0", true}, {"5e-324", true}, {"1e-400", false}, {"1.7976931348623157e308", true},
        {"1.7976931348623159e308", false}, {"1e400", false}, {"-1e400", false}, {"1.", false}, {"-", false},
        {"2.2250738585072014e-308", true}, {"1e0001", false},
        // Nesting up to the parser's limit.
        {nested(kJsonMaxDepth), true}, {nested(kJsonMaxDepth + 1), false},
        {std::string(kJsonMaxDepth - 1, '[') + "{}" + std::string(kJsonMaxDepth - 1, ']'), true},
        {std::string(kJsonMaxDepth, '[') + "{}" + std::string(kJsonMaxDepth, ']'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
        EXPECT_EQ(written_by_writer(c.text), c.canonical) << "the table is wrong";
        EXPECT_EQ(is_canonical_json(c.text), c.canonical);
        EXPECT_EQ(canonical_object_members(c.text).has_value(), c.canonical && c.text.starts_with('{'));
    }
}

TEST(CanonicalText, MembersElementsAndKeys) {
    const std::string text = R"({"":[],"\n":"\u0000","a\"b":{"x":[1,{"y":"}"}],"z":"]"},"é":-1.5e-7})";
    ASSERT_TRUE(is_canonical_json(text));
    const auto members = canonical_object_members(text);
    ASSERT_TRUE(members);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& member : *members) seen.emplace_back(key_of(member), std::string(member.value));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"", "[]"},
                        {"\n", R"("\u0000")"},
                        {"a\"b", R"({"x":[1,{"y":"}"}],"z":"]"})"},
                        {"é", "-1.5e-7"}}));
    EXPECT_EQ(compare_key((*members)[1], "\n"), 0);
    EXPECT_LT(compare_key((*members)[1], "A"), 0);  // written "\n" sorts by its content, not its backslash
    EXPECT_GT(compare_key((*members)[2], "a"), 0);
    EXPECT_EQ(find_member(*members, "é"), "-1.5e-7");
    EXPECT_FALSE(find_member(*members, "x"));

    const auto inner = canonical_members((*members)[2].value);
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0].value, R"([1,{"y":"}"}])");
    EXPECT_EQ(canonical_elements(inner[0].value), (std::vector<std::string_view>{"1", R"({"y":"}"})"}));
    EXPECT_TRUE(canonical_elements("[]").empty());
    EXPECT_TRUE(canonical_members("{}").empty());
    EXPECT_EQ(canonical_string(R"("a\"\\\b\f\n\r\t\u001fé")"), "a\"\\\b\f\n\r\t\x1f" "é");
}

// Every text the writer gives is accepted and read back as the parser reads
// it; members are the parser's members, each as the writer's text.
TEST(CanonicalText, ReadsTheWritersTextAsTheParserDoes) {
    RandomJson random(7);
    for (int i = 0; i < 3000; ++i) {
        Json value = random.value(5);
        if (i % 2) value = Json{{random.text(3), value}, {"k", random.value(3)}};
        const std::string text = canonical_json(value);
        SCOPED_TRACE(text);
        ASSERT_TRUE(is_canonical_json(text));
        const auto parsed = parse_json(text);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(same_json(canonical_value(text), *parsed));
        const auto members = canonical_object_members(text);
        ASSERT_EQ(members.has_value(), parsed->is_object());
        if (!members) continue;
        ASSERT_EQ(members->size(), parsed->size());
        auto expected = parsed->items().begin();
        for (const auto& member : *members) {
            EXPECT_EQ(key_of(member), expected.key());
            EXPECT_EQ(member.value, canonical_json(expected.value()));
            ++expected;
        }
    }
}

// Numbers in any spelling: accepted exactly when the writer gives the same
// spelling back, read as the parser reads them.
TEST(CanonicalText, NumbersOfEverySpelling) {
    RandomJson random(11);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = random.number_spelling(random.number());
        SCOPED_TRACE(text);
        const bool canonical = written_by_writer(text);
        ASSERT_EQ(is_canonical_json(text), canonical);
        if (!canonical) continue;
        ++accepted;
        EXPECT_TRUE(same_json(canonical_value(text), *parse_json(text)));
    }
    EXPECT_GT(accepted, 5000);
}

// Other spellings of documents and broken texts: the check never accepts a
// text the writer would change, nor refuses one it would keep.
TEST(CanonicalText, RespelledAndBrokenTexts) {
    RandomJson random(23);
    for (int i = 0; i < 6000; ++i) {
        const Json value = Json{{random.text(3), random.value(4)}, {"m", random.value(3)}};
        std::string text = random.respell(value, random.below(3) * 10);
        if (i % 3 == 0) text = random.mutate(text);
        SCOPED_TRACE(text);
        ASSERT_EQ(is_canonical_json(text), written_by_writer(text));
    }
}

// The field reader answers as a whole parse does, on any text: the same
// members, the same failures with the same messages.
TEST(ParseJsonFields, MatchesTheWholeParseOnAnyText) {
    RandomJson random(31);
    for (int i = 0; i < 4000; ++i) {
        Json value = Json{{"id", random.text(4)}, {"media", random.scalar()}, {"z", random.value(3)}};
        if (random.chance(30)) value[random.text(2)] = random.value(3);
        std::string text = random.chance(50) ? canonical_json(value) : random.respell(value, 20);
        if (random.chance(25)) text = random.mutate(text);
        if (random.chance(3)) text = nested(kJsonMaxDepth + 1);
        SCOPED_TRACE(text);

        const auto fields = parse_json_fields(text, {"media", "id", "\n"});
        const auto whole = parse_json(text);
        ASSERT_EQ(fields.has_value(), whole.has_value());
        if (!whole) {
            EXPECT_EQ(fields.error().message, whole.error().message);
            continue;
        }
        Json expected = Json::object();
        if (whole->is_object()) {
            for (const char* key : {"media", "id", "\n"}) {
                if (whole->contains(key)) expected[key] = (*whole)[key];
            }
        }
        EXPECT_TRUE(same_json(*fields, expected)) << fields->dump();
    }
}

// What the block walker must give, byte by byte: the end of the container
// at the start of `text`, or none. A backslash takes the byte after it out
// of the count wherever it stands (outside a string only in broken text).
std::optional<std::size_t> container_end_by_bytes(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (in_string) {
            if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// Containers of every shape, their texts cut, mutated and padded across the
// 64-byte blocks, with backslash runs of every length near block edges.
TEST(CanonicalSkipContainer, FindsTheEndAByteWalkFinds) {
    RandomJson random(41);
    const std::string pieces[] = {"\\", "\\\\", "\\\\\\", "\"", "\\\"", "[", "]", "{", "}", "x", "é", std::string(61, 'a')};
    for (int i = 0; i < 20000; ++i) {
        std::string text = i % 2 ? canonical_json(Json::array({random.value(4), random.text(40)}))
                                  : canonical_json(Json{{random.text(8), random.value(4)}});
        if (i % 3 == 0) text = random.mutate(text);
        if (i % 5 == 0) {
            // Pieces that straddle block edges, inside a string.
            std::string filler = "[\"";
            for (int k = random.below(8); k > 0; --k) filler += pieces[random.below(std::size(pieces))];
            text = filler + "\"," + text + "]";
        }
        if (random.chance(30)) text.resize(static_cast<std::size_t>(random.below(static_cast<int>(text.size()) + 1)));
        if (text.empty() || (text[0] != '[' && text[0] != '{')) continue;
        SCOPED_TRACE(text);
        const auto want = container_end_by_bytes(text);
        // The way the machine picks, and each way it can run.
        auto ways = canonical_skip_container_ways();
        ways.insert(ways.begin(), canonical_skip_container);
        for (std::size_t way = 0; way < ways.size(); ++way) {
            SCOPED_TRACE(way);
            const char* got = ways[way](text.data(), text.data() + text.size());
            if (!want) {
                EXPECT_EQ(got, nullptr);
            } else {
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(static_cast<std::size_t>(got - text.data()), *want);
            }
        }
    }
}

// Values of the named members are walked, not checked; everything else
// still is, and the members are the same as a full check gives.
TEST(CanonicalText, UncheckedMembersAreOnlyWalked) {
    constexpr std::string_view kUnchecked[] = {"review"};
    struct Case {
        std::string text;
        bool checked;    // canonical_object_members accepts it
        bool unchecked;  // and with "review" unchecked
    };
    const Case cases[] = {
        {R"({"a":1,"review":[{"t":1.5}],"z":"x"})", true, true},
        {R"({"a":1,"review":[{"t":1.50}, {"b":2,"a":1}],"z":"x"})", false, true},
        {R"({"a":1,"review":{"s":"] } \" \\"},"z":"x"})", true, true},
        {R"({"a":1.50,"review":[],"z":"x"})", false, false},
        {R"({"a":1,"review":[1,2,"z":"x"})", false, false},
        {R"({"a":1,"review":"1.50","z":"x"})", true, true},
        {R"({"a":1,"revie\u0077":[1.50],"z":"x"})", false, false},
        {R"({"review":[1.50],"a":1})", false, false},
        {"{\"a\":1,\"review\":[\"\xff\"],\"z\":\"x\"}", false, true},
        {"{\"a\":\"\xff\",\"review\":[],\"z\":\"x\"}", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto full = canonical_object_members(c.text);
        EXPECT_EQ(full.has_value(), c.checked);
        const auto walked = canonical_object_members_unchecked(c.text, kUnchecked);
        ASSERT_EQ(walked.has_value(), c.unchecked);
        if (full && walked) {
            ASSERT_EQ(full->size(), walked->size());
            for (std::size_t i = 0; i < full->size(); ++i) {
                EXPECT_EQ((*full)[i].key, (*walked)[i].key);
                EXPECT_EQ((*full)[i].value, (*walked)[i].value);
            }
        }
    }
}

// The fields of one array's elements, taken as the check walks them, are
// what a walk of the accepted text finds.
TEST(CanonicalText, TakenElementFieldsMatchAWalkOfTheText) {
    constexpr std::string_view kFields[] = {"id", "text"};
    struct Case {
        std::string text;
        bool found;
        std::size_t elements;
        std::size_t first_other;
        std::vector<std::string> values;  // per element: id, text ("" for none)
    };
    const Case cases[] = {
        {R"({"a":1})", false, 0, 0, {}},
        {R"({"cues":"x"})", false, 0, 0, {}},
        {R"({"cues":[]})", true, 0, 0, {}},
        {R"({"cues":[{"id":"1","text":"a"},{"text":"b\"c","z":[{"id":9}]}]})", true, 2, 2,
         {R"("1")", R"("a")", "", R"("b\"c")"}},
        {R"({"cues":[{"id":[1,{"id":2}]},3,{"id":4}]})", true, 3, 1, {R"([1,{"id":2}])", "", "", "", "4", ""}},
        {R"({"cues":[null],"id":{"cues":[{"id":5}]}})", true, 1, 0, {"", ""}},
        {R"({"a":{"cues":[{"id":5}]}})", false, 0, 0, {}},
        {R"({"cues":[{"i\u0001":1,"id":2}]})", true, 1, 1, {"2", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ElementFields taken;
        taken.array = "cues";
        taken.fields = kFields;
        // Left from an earlier text: the check starts afresh.
        taken.values.assign(5, "stale");
        taken.elements = 7;
        ASSERT_TRUE(canonical_object_members(c.text, &taken));
        EXPECT_EQ(taken.found, c.found);
        EXPECT_EQ(taken.elements, c.elements);
        EXPECT_EQ(taken.first_other, c.first_other);
        ASSERT_EQ(taken.values.size(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(taken.values[i], c.values[i]) << i;
    }
}

}  // namespace
}  // namespace veldra
