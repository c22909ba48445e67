/*
 * Tests the overlay catalogue and the two checks built on it. The catalogue returned by
 * load_overlay_catalogue holds tuning families, fonts, per-surface design lists and default module
 * blocks. validate_design and validate_modules are driven by parameter tables, with one case per
 * row. A passing case compares canonical_json text, so an integer and a double with the same value
 * count as different results. A failing case compares the exact error text through error_of. The
 * Order suites fix the sequence in which the checks run, because only the first failure is
 * reported.
 */
#include "backend/contracts/catalogue.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/result_checks.hpp"

namespace veldra {
namespace {

using test::error_of;

using test::json;

// ---------------------------------------------------------------------------
// The catalogue as data

TEST(OverlayCatalogue, TuningFamiliesKeepTheCatalogueOrder) {
    // The list is compared in full, so both order and membership must match. The last assertion
    // only checks the count, tying the catalogue's "tunings" object to the same thirteen families.
    const std::vector<std::string> expected = {"classic", "cadenza", "partita", "fume",   "claddagh",
                                               "cappella", "tilt",   "diorama", "monet",  "pendolo",
                                               "sonnet",  "tempera", "lumiere"};
    const auto families = tuning_families();
    EXPECT_EQ(std::vector<std::string>(families.begin(), families.end()), expected);
    EXPECT_EQ(load_overlay_catalogue()["tunings"].size(), expected.size());
}

// A two-element entry is a switch made of key and label. A five-element entry is a range: key,
// label, then three numbers, where the first is below the second and the third is above zero. With
// 50 entries and 18 switches, 32 entries are ranges.
TEST(OverlayCatalogue, TuningEntriesAreSwitchesOrRanges) {
    const Json& tunings = load_overlay_catalogue()["tunings"];
    std::size_t entries = 0;
    std::size_t switches = 0;
    for (const auto& [family, list] : tunings.items()) {
        // The set is rebuilt for each family, so a key may repeat across families
        // (postProcessGrain appears in both sonnet and tempera) but not within one.
        std::set<std::string> keys;
        for (const Json& entry : list) {
            ++entries;
            ASSERT_TRUE(entry.is_array()) << family;
            // ASSERT, not EXPECT, ends the test at the first malformed entry, so entry[1] through
            // entry[4] are never read from an array that is too short.
            ASSERT_TRUE(entry.size() == 2 || entry.size() == 5) << family << " " << entry.dump();
            ASSERT_TRUE(entry[0].is_string() && entry[1].is_string()) << family << " " << entry.dump();
            EXPECT_TRUE(keys.insert(entry[0].get<std::string>()).second) << family << " repeats " << entry[0];
            if (entry.size() == 2) {
                ++switches;
                continue;
            }
            // Each of the three trailing values must be a JSON number before json_number reads it.
            // Otherwise a text value could slip through as 0.
            for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(entry[i].is_number()) << family << " " << entry.dump();
            EXPECT_LT(json_number(entry[2]), json_number(entry[3])) << family << " " << entry.dump();
            EXPECT_GT(json_number(entry[4]), 0) << family << " " << entry.dump();
        }
    }
    EXPECT_EQ(entries, 50u);
    EXPECT_EQ(switches, 18u);
}

// One sample: a family name, a position in that family's list, and the exact canonical text
// expected there.
struct EntryCase {
    const char* family;
    std::size_t index;
    const char* entry;  // canonical text
};

// Names a failing sample in gtest output by family and index, for example sonnet[5], instead of
// dumping raw bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.family << "[" << c.index << "]"; }

class CatalogueEntryTest : public ::testing::TestWithParam<EntryCase> {};

// Labels are shown to the user as they are; ranges keep the kinds written.
TEST_P(CatalogueEntryTest, HoldsTheEntry) {
    const auto& c = GetParam();
    const Json& list = load_overlay_catalogue()["tunings"][c.family];
    ASSERT_LT(c.index, list.size());
    EXPECT_EQ(canonical_json(list[c.index]), c.entry);
}

// The samples cover every family at least once and mix integer and fractional bounds. This shows
// the canonical text keeps 2 as 2 and 0.05 as 0.05.
INSTANTIATE_TEST_SUITE_P(
    Samples, CatalogueEntryTest,
    ::testing::Values(EntryCase{"classic", 0, R"(["enableWordRotation","Xoay chữ"])"},
                      EntryCase{"classic", 2, R"(["wordSpacing","Khoảng cách chữ",0,2,0.05])"},
                      EntryCase{"cadenza", 0, R"(["widthRatio","Bề rộng",0.3,1,0.05])"},
                      EntryCase{"partita", 3, R"(["staggerMax","Lệch tối đa",100,200,1])"},
                      EntryCase{"fume", 0, R"(["hidePrintSymbols","Ẩn ký hiệu"])"},
                      EntryCase{"claddagh", 1, R"(["ellipseTiltDeg","Góc nghiêng",0,90,1])"},
                      EntryCase{"cappella", 0, R"(["showEmoMessages","Biểu cảm"])"},
                      EntryCase{"tilt", 1, R"(["tiltStyleProbability","Độ nghiêng",0,1,0.05])"},
                      EntryCase{"diorama", 2, R"(["particleDensity","Số hạt",64,1024,64])"},
                      EntryCase{"monet", 0, R"(["keywordColoringEnabled","Nhấn từ khóa"])"},
                      EntryCase{"pendolo", 0, R"(["arcRadius","Bán kính",0.2,0.8,0.02])"},
                      EntryCase{"sonnet", 5, R"(["postProcessGrain","Hạt phim",0,1,0.05])"},
                      EntryCase{"tempera", 4, R"(["postProcessGrain","Hạt giấy",0,1,0.05])"},
                      EntryCase{"lumiere", 4, R"(["lineArt","Nét vẽ"])"}));

// The catalogue must have exactly four top-level keys: tunings, fonts, modules and designs. The
// design lists total 28 + 6 + 6 + 12 = 52 names over the four surfaces that known_surface accepts.
TEST(OverlayCatalogue, FontsDesignsAndDefaultBlocks) {
    const Json& c = load_overlay_catalogue();
    ASSERT_TRUE(c.is_object());
    EXPECT_EQ(c.size(), 4u);
    EXPECT_EQ(canonical_json(c["fonts"]), R"(["RaVo Sans","RaVo Serif","RaVo Mono"])");
    // Integers stay integers: these defaults are merged into stored blocks as they are.
    EXPECT_EQ(canonical_json(c["modules"]),
              R"({"list":{"fontSize":22,"h":424,"visible":true,"w":500,"x":48,"y":248},)"
              R"("next":{"fontSize":28,"h":176,"visible":true,"w":420,"x":572,"y":48},)"
              R"("now":{"fontSize":28,"h":176,"visible":true,"w":500,"x":48,"y":48}})");

    const Json& designs = c["designs"];
    EXPECT_EQ(designs.size(), 4u);
    const std::pair<const char*, std::size_t> counts[] = {
        {"overlay", 28}, {"now-playing", 6}, {"queue", 6}, {"playlist", 12}};
    for (const auto& [surface, count] : counts) {
        ASSERT_TRUE(designs.contains(surface)) << surface;
        EXPECT_EQ(designs[surface].size(), count) << surface;
        // Each array element converts to std::string while the set is built, so a repeated name
        // makes the set smaller than the count checked just above.
        const std::set<std::string> distinct(designs[surface].begin(), designs[surface].end());
        EXPECT_EQ(distinct.size(), count) << surface << " repeats a name";
    }
    EXPECT_EQ(designs["overlay"].front(), "folia-classic");
    EXPECT_EQ(designs["overlay"].back(), "diagonal");
    EXPECT_EQ(canonical_json(designs["now-playing"]), R"(["signal","vinyl","ticket","minimal","glass","terminal"])");
    EXPECT_EQ(canonical_json(designs["queue"]), R"(["timeline","cards","poster","minimal","terminal","neon"])");
    EXPECT_EQ(designs["playlist"].back(), "mono");
}

// The defaults fit the bounds validate_modules enforces. For example, list has y 248 + h 424 = 672
// within 720, and next has x 572 + w 420 = 992 within 1280. Comparing canonical text also shows
// the check keeps their integer kind.
TEST(OverlayCatalogue, DefaultBlocksPassTheirOwnCheck) {
    const Json& defaults = load_overlay_catalogue()["modules"];
    auto checked = validate_modules(defaults);
    ASSERT_OK(checked);
    EXPECT_EQ(canonical_json(*checked), canonical_json(defaults));
}

// Eight threads call load_overlay_catalogue at once and record the address each gets. Every
// address must equal the main thread's, so there is a single shared object rather than one per
// caller. join() runs before the addresses are read, so each thread's write is visible.
TEST(OverlayCatalogue, OneSharedInstanceAcrossThreads) {
    std::vector<const Json*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &load_overlay_catalogue(); });
    }
    for (auto& t : threads) t.join();
    for (const Json* p : seen) EXPECT_EQ(p, &load_overlay_catalogue());
}

// Matching is exact: case, a trailing space and other top-level catalogue keys all fail, and so
// does the empty string.
TEST(OverlayCatalogue, KnownSurfaces) {
    for (const char* s : {"overlay", "now-playing", "queue", "playlist"}) EXPECT_TRUE(known_surface(s)) << s;
    for (const char* s : {"", "Overlay", "tunings", "designs", "nowplaying", "playlist "}) {
        EXPECT_FALSE(known_surface(s)) << s;
    }
}

// ---------------------------------------------------------------------------
// validate_design

struct DesignCase {
    // name becomes the gtest case suffix. surface and config are passed to validate_design. A null
    // expected marks a failing case, and only then is error compared.
    const char* name;
    const char* surface;
    const char* config;    // JSON text
    const char* expected;  // JSON text of the result, or nullptr when it fails
    const char* error = "";
};

// Prints only the case name, keeping failure messages short when configs are long.
void PrintTo(const DesignCase& c, std::ostream* os) { *os << c.name; }

class ValidateDesignTest : public ::testing::TestWithParam<DesignCase> {};

// ASSERT_OK stops the case before *result is read from a failed result. Both sides are parsed and
// re-serialised canonically, so key order in the expected text does not matter.
TEST_P(ValidateDesignTest, Checks) {
    const auto& c = GetParam();
    auto result = validate_design(c.surface, json(c.config));
    if (c.expected == nullptr) {
        EXPECT_EQ(error_of(result), c.error);
    } else {
        ASSERT_OK(result);
        // Canonical text keeps 48 and 48.0 apart.
        EXPECT_EQ(canonical_json(*result), canonical_json(json(c.expected)));
    }
}

// The name becomes part of the test name, so each name in a suite must be unique and use only
// letters, digits and underscores, as gtest requires.
std::string case_name(const ::testing::TestParamInfo<DesignCase>& info) { return info.param.name; }

// These three messages carry no key name, so one text covers every key of its kind. Choice and
// number failures, by contrast, append the offending key after a colon.
constexpr const char* kNotData = "Dữ liệu không hợp lệ.";
constexpr const char* kColour = "Màu cần có dạng #RRGGBB.";
constexpr const char* kSwitch = "Tùy chọn không hợp lệ.";

// Anything but an object is refused outright, and unknown keys are dropped silently. Every kept
// number becomes a double, so listCount 5 comes back as 5.0 while the texts and booleans are
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Shape, ValidateDesignTest,
    ::testing::Values(
        DesignCase{"null", "overlay", "null", nullptr, kNotData},
        DesignCase{"array", "overlay", R"([{"design":"neon"}])", nullptr, kNotData},
        DesignCase{"text", "overlay", R"("neon")", nullptr, kNotData},
        DesignCase{"empty", "overlay", "{}", "{}"},
        DesignCase{"unknown_keys_dropped", "overlay", R"({"design":"neon","theme":"dark","x":1})",
                   R"({"design":"neon"})"},
        DesignCase{"all_kinds_kept", "queue",
                   R"({"design":"cards","font":"RaVo Serif","align":"right","placement":"bottom","motion":"calm",
                       "color":"#ABCDEF","showNext":false,"listCount":5})",
                   R"({"design":"cards","font":"RaVo Serif","align":"right","placement":"bottom","motion":"calm",
                       "color":"#ABCDEF","showNext":false,"listCount":5.0})"}),
    case_name);

// A design starting with "jizura-" collapses to "jizura", but only on the overlay surface and only
// with that exact lowercase prefix and hyphen. On an unknown surface every design is refused, yet
// the other keys are still checked; modules are dropped there because only playlist keeps them.
// Font names must match case exactly.
INSTANTIATE_TEST_SUITE_P(
    Choices, ValidateDesignTest,
    ::testing::Values(
        DesignCase{"jizura_variant_on_overlay", "overlay", R"({"design":"jizura-neon"})", R"({"design":"jizura"})"},
        DesignCase{"jizura_bare_prefix_on_overlay", "overlay", R"({"design":"jizura-"})", R"({"design":"jizura"})"},
        DesignCase{"jizura_itself", "overlay", R"({"design":"jizura"})", R"({"design":"jizura"})"},
        DesignCase{"jizura_without_hyphen", "overlay", R"({"design":"jizuraneon"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: design"},
        DesignCase{"jizura_prefix_is_case_sensitive", "overlay", R"({"design":"Jizura-neon"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: design"},
        DesignCase{"jizura_variant_on_queue", "queue", R"({"design":"jizura-neon"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: design"},
        DesignCase{"jizura_variant_on_playlist", "playlist", R"({"design":"jizura-x"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: design"},
        DesignCase{"overlay_last_design", "overlay", R"({"design":"diagonal"})", R"({"design":"diagonal"})"},
        DesignCase{"now_playing_design", "now-playing", R"({"design":"terminal"})", R"({"design":"terminal"})"},
        DesignCase{"playlist_design", "playlist", R"({"design":"broadcast"})", R"({"design":"broadcast"})"},
        DesignCase{"design_of_another_surface", "now-playing", R"({"design":"cards"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: design"},
        DesignCase{"overlay_design_on_queue", "queue", R"({"design":"folia-classic"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: design"},
        DesignCase{"design_not_text", "queue", R"({"design":1})", nullptr, "Lựa chọn thiết kế không hợp lệ: design"},
        DesignCase{"design_null", "queue", R"({"design":null})", nullptr, "Lựa chọn thiết kế không hợp lệ: design"},
        DesignCase{"design_in_array", "queue", R"({"design":["cards"]})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: design"},
        DesignCase{"design_on_unknown_surface", "stage", R"({"design":"neon"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: design"},
        DesignCase{"unknown_surface_other_keys", "stage", R"({"font":"RaVo Sans","modules":{"x":1}})",
                   R"({"font":"RaVo Sans"})"},
        DesignCase{"font", "overlay", R"({"font":"RaVo Mono"})", R"({"font":"RaVo Mono"})"},
        DesignCase{"font_other_case", "overlay", R"({"font":"ravo mono"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: font"},
        DesignCase{"font_unknown", "overlay", R"({"font":"Arial"})", nullptr, "Lựa chọn thiết kế không hợp lệ: font"},
        DesignCase{"align", "overlay", R"({"align":"left"})", R"({"align":"left"})"},
        DesignCase{"align_unknown", "overlay", R"({"align":"justify"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: align"},
        DesignCase{"placement_center", "overlay", R"({"placement":"center"})", R"({"placement":"center"})"},
        DesignCase{"placement_unknown", "overlay", R"({"placement":"middle"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: placement"},
        DesignCase{"motion_chaotic", "overlay", R"({"motion":"chaotic"})", R"({"motion":"chaotic"})"},
        DesignCase{"motion_unknown", "overlay", R"({"motion":"wild"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: motion"},
        DesignCase{"motion_with_space", "overlay", R"({"motion":"calm "})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: motion"}),
    case_name);

// Three keys take colours: color, accent and backgroundColor. A value must be exactly "#" followed
// by six hex digits of either case, with no whitespace before or after. The fullwidth-digit row
// shows that digits outside ASCII are refused.
INSTANTIATE_TEST_SUITE_P(
    Colours, ValidateDesignTest,
    ::testing::Values(
        DesignCase{"mixed_case", "overlay", R"({"color":"#aB09fE"})", R"({"color":"#aB09fE"})"},
        DesignCase{"all_three", "overlay", R"({"color":"#000000","accent":"#FFFFFF","backgroundColor":"#123abc"})",
                   R"({"color":"#000000","accent":"#FFFFFF","backgroundColor":"#123abc"})"},
        DesignCase{"three_digits", "overlay", R"({"color":"#abc"})", nullptr, kColour},
        DesignCase{"no_hash", "overlay", R"({"color":"a1b2c3"})", nullptr, kColour},
        DesignCase{"seven_digits", "overlay", R"({"color":"#a1b2c3d"})", nullptr, kColour},
        DesignCase{"not_hex", "overlay", R"({"color":"#a1b2g3"})", nullptr, kColour},
        DesignCase{"trailing_newline", "overlay", R"({"color":"#a1b2c3\n"})", nullptr, kColour},
        DesignCase{"leading_space", "overlay", R"({"color":" #a1b2c3"})", nullptr, kColour},
        DesignCase{"fullwidth_digit", "overlay", R"({"color":"#a1b2c３"})", nullptr, kColour},
        DesignCase{"not_text", "overlay", R"({"color":123456})", nullptr, kColour},
        DesignCase{"accent_named", "overlay", R"({"accent":"red"})", nullptr, kColour},
        DesignCase{"background_null", "overlay", R"({"backgroundColor":null})", nullptr, kColour}),
    case_name);

// Only JSON booleans pass. The text "true", the number 1 and null all produce the same kSwitch
// message.
INSTANTIATE_TEST_SUITE_P(
    Switches, ValidateDesignTest,
    ::testing::Values(
        DesignCase{"booleans_kept", "now-playing", R"({"transparent":true,"showArtist":false,"reduceMotion":true})",
                   R"({"transparent":true,"showArtist":false,"reduceMotion":true})"},
        DesignCase{"text_true", "overlay", R"({"showTitle":"true"})", nullptr, kSwitch},
        DesignCase{"number_one", "overlay", R"({"centerGap":1})", nullptr, kSwitch},
        DesignCase{"null", "overlay", R"({"reduceMotion":null})", nullptr, kSwitch}),
    case_name);

// A number may also arrive as text if the whole text parses as a finite number. An optional sign,
// a point at either end and an exponent are allowed, so "4e2" becomes 400.0, inside fontWeight's
// 100 to 900. The parsed value then faces the same range check as a real number, which is why
// "161" fails for fontSize just as 161 does. 18446744073709551615 is about 1.8e19, far above
// visualSeed's top of 1000000.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ValidateDesignTest,
    ::testing::Values(
        DesignCase{"text_48_becomes_number", "overlay", R"({"fontSize":"48"})", R"({"fontSize":48.0})"},
        DesignCase{"integer_stored_as_double", "overlay", R"({"fontSize":48})", R"({"fontSize":48.0})"},
        DesignCase{"fraction_kept", "overlay", R"({"lineHeight":1.35})", R"({"lineHeight":1.35})"},
        DesignCase{"text_with_sign", "overlay", R"({"fontSize":"+48"})", R"({"fontSize":48.0})"},
        DesignCase{"text_fraction", "overlay", R"({"opacity":".5"})", R"({"opacity":0.5})"},
        DesignCase{"text_trailing_point", "overlay", R"({"shadow":"5."})", R"({"shadow":5.0})"},
        DesignCase{"text_exponent", "overlay", R"({"fontWeight":"4e2"})", R"({"fontWeight":400.0})"},
        DesignCase{"text_zero", "overlay", R"({"previousCount":"0"})", R"({"previousCount":0.0})"},
        DesignCase{"fontSize_161", "overlay", R"({"fontSize":161})", nullptr, "Giá trị không hợp lệ: fontSize"},
        DesignCase{"fontSize_text_161", "overlay", R"({"fontSize":"161"})", nullptr, "Giá trị không hợp lệ: fontSize"},
        // json_number reads 0 from any text that is not a number; 0 is inside this range.
        DesignCase{"word_is_not_zero", "overlay", R"({"previousCount":"abc"})", nullptr,
                   "Giá trị không hợp lệ: previousCount"},
        DesignCase{"empty_text", "overlay", R"({"padding":""})", nullptr, "Giá trị không hợp lệ: padding"},
        DesignCase{"text_with_space", "overlay", R"({"padding":" 4"})", nullptr, "Giá trị không hợp lệ: padding"},
        DesignCase{"text_with_unit", "overlay", R"({"fontSize":"48px"})", nullptr, "Giá trị không hợp lệ: fontSize"},
        DesignCase{"text_half_exponent", "overlay", R"({"stroke":"1e"})", nullptr, "Giá trị không hợp lệ: stroke"},
        DesignCase{"text_point_only", "overlay", R"({"stroke":"."})", nullptr, "Giá trị không hợp lệ: stroke"},
        DesignCase{"text_hex", "overlay", R"({"stroke":"0x1"})", nullptr, "Giá trị không hợp lệ: stroke"},
        DesignCase{"text_nan", "overlay", R"({"shadow":"nan"})", nullptr, "Giá trị không hợp lệ: shadow"},
        DesignCase{"text_infinity", "overlay", R"({"visualSeed":"inf"})", nullptr, "Giá trị không hợp lệ: visualSeed"},
        DesignCase{"text_overflow", "overlay", R"({"visualSeed":"1e400"})", nullptr,
                   "Giá trị không hợp lệ: visualSeed"},
        DesignCase{"boolean", "overlay", R"({"opacity":true})", nullptr, "Giá trị không hợp lệ: opacity"},
        DesignCase{"null", "overlay", R"({"opacity":null})", nullptr, "Giá trị không hợp lệ: opacity"},
        DesignCase{"array", "overlay", R"({"width":[50]})", nullptr, "Giá trị không hợp lệ: width"},
        DesignCase{"huge_integer", "overlay", R"({"visualSeed":18446744073709551615})", nullptr,
                   "Giá trị không hợp lệ: visualSeed"}),
    case_name);

// Modules survive only on playlist, where they pass through validate_modules and its errors come
// back unchanged. They keep their integer kind there (860 and 420), unlike the design's own
// numbers. In the passing playlist case, 860 + 420 = 1280 lands exactly on the frame edge.
INSTANTIATE_TEST_SUITE_P(
    Modules, ValidateDesignTest,
    ::testing::Values(
        DesignCase{"dropped_on_overlay", "overlay", R"({"modules":"anything","opacity":1})", R"({"opacity":1.0})"},
        DesignCase{"dropped_on_queue", "queue", R"({"modules":{"now":{"x":-5}}})", "{}"},
        DesignCase{"checked_on_playlist", "playlist", R"({"modules":{"next":{"x":860,"w":420,"extra":1}}})",
                   R"({"modules":{"next":{"x":860,"w":420}}})"},
        DesignCase{"empty_on_playlist", "playlist", R"({"modules":{}})", R"({"modules":{}})"},
        DesignCase{"not_object_on_playlist", "playlist", R"({"modules":[1]})", nullptr, kNotData},
        DesignCase{"bad_measure_on_playlist", "playlist", R"({"modules":{"now":{"x":-1}}})", nullptr,
                   "Kích thước khối không hợp lệ."},
        DesignCase{"past_frame_on_playlist", "playlist", R"({"modules":{"now":{"x":1000,"w":281}}})", nullptr,
                   "Khối vượt khung OBS."}),
    case_name);

// The checks run in a fixed order and the first failure wins.
INSTANTIATE_TEST_SUITE_P(
    Order, ValidateDesignTest,
    ::testing::Values(
        DesignCase{"design_before_font", "overlay", R"({"font":"Arial","design":"nope"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: design"},
        DesignCase{"motion_after_align", "overlay", R"({"motion":"wild","align":"up"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: align"},
        DesignCase{"choice_before_colour", "overlay", R"({"color":"red","motion":"wild"})", nullptr,
                   "Lựa chọn thiết kế không hợp lệ: motion"},
        DesignCase{"colour_before_switch", "overlay", R"({"color":"red","transparent":1})", nullptr, kColour},
        DesignCase{"switch_before_number", "overlay", R"({"transparent":1,"fontSize":1})", nullptr, kSwitch},
        DesignCase{"numbers_in_table_order", "overlay", R"({"width":1,"gapWidth":1})", nullptr,
                   "Giá trị không hợp lệ: gapWidth"},
        DesignCase{"number_before_modules", "playlist", R"({"modules":5,"listCount":0})", nullptr,
                   "Giá trị không hợp lệ: listCount"}),
    case_name);

// One number key and its lower and upper bounds, each expected to be allowed.
struct RangeCase {
    const char* key;
    double min;
    double max;
};

// Every number key at both ends of its range and just outside them.
TEST(ValidateDesignRanges, InclusiveAtBothEnds) {
    // Fourteen number keys with their bounds. Both bounds are written as doubles so the nextafter
    // steps below are exact.
    const RangeCase ranges[] = {
        {"gapWidth", 16, 50},     {"visualSeed", 1, 1000000}, {"fontSize", 12, 160},    {"fontWeight", 100, 900},
        {"fontScale", 0.5, 2.5},  {"opacity", 0.1, 1.0},      {"previousCount", 0, 10}, {"nextCount", 0, 15},
        {"lineHeight", 1.1, 2.0}, {"shadow", 0, 30},          {"stroke", 0, 4},         {"padding", 0, 100},
        {"width", 30, 100},       {"listCount", 1, 15},
    };
    for (const auto& r : ranges) {
        // Both bounds pass and are stored unchanged, which shows the ranges include their ends.
        for (double inside : {r.min, r.max}) {
            auto result = validate_design("overlay", Json{{r.key, inside}});
            ASSERT_OK(result);
            EXPECT_EQ((*result)[r.key], inside) << r.key;
        }
        // nextafter moves one representable double toward -1e9 or 1e9. For opacity this is the
        // largest double below 0.1, so even the smallest step past a bound is refused with no
        // tolerance.
        for (double outside : {std::nextafter(r.min, -1e9), std::nextafter(r.max, 1e9)}) {
            EXPECT_EQ(error_of(validate_design("overlay", Json{{r.key, outside}})),
                      std::string("Giá trị không hợp lệ: ") + r.key)
                << r.key << " " << outside;
        }
    }
}

// Ten switch keys each keep false as given and refuse 0. This shows a boolean is not read from a
// number for any of them.
TEST(ValidateDesignRanges, EverySwitchWantsABoolean) {
    for (const char* key : {"transparent", "showTitle", "showNext", "centerGap", "customColors", "customFont",
                            "showProgress", "showArtist", "showHistory", "reduceMotion"}) {
        auto ok = validate_design("overlay", Json{{key, false}});
        ASSERT_OK(ok);
        EXPECT_EQ(canonical_json(*ok), canonical_json(Json{{key, false}}));
        EXPECT_EQ(error_of(validate_design("overlay", Json{{key, 0}})), kSwitch) << key;
    }
}

// Documents built in memory can hold what JSON text cannot.
TEST(ValidateDesignRanges, NonFiniteNumbersFail) {
    // NaN and both infinities are each refused with the previousCount number message, even though
    // 0 to 10 would otherwise allow a plain number.
    for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(error_of(validate_design("overlay", Json{{"previousCount", v}})),
                  "Giá trị không hợp lệ: previousCount");
    }
}

// ---------------------------------------------------------------------------
// validate_modules

struct ModulesCase {
    // A modules document given as JSON text. A null expected marks a failure, and error then holds
    // the exact message.
    const char* name;
    const char* modules;
    const char* expected;  // nullptr when it fails
    const char* error = "";
};

void PrintTo(const ModulesCase& c, std::ostream* os) { *os << c.name; }

class ValidateModulesTest : public ::testing::TestWithParam<ModulesCase> {};

// The same pattern as the design cases: an exact error text, or a canonical comparison after
// ASSERT_OK guards the dereference.
TEST_P(ValidateModulesTest, Checks) {
    const auto& c = GetParam();
    auto result = validate_modules(json(c.modules));
    if (c.expected == nullptr) {
        EXPECT_EQ(error_of(result), c.error);
    } else {
        ASSERT_OK(result);
        EXPECT_EQ(canonical_json(*result), canonical_json(json(c.expected)));
    }
}

// Turns each case's name into its gtest suffix, so names must stay unique within a suite.
std::string modules_name(const ::testing::TestParamInfo<ModulesCase>& info) { return info.param.name; }

// kBlock covers an unknown block name, a block that is not an object, and a visible value that is
// not boolean. kMeasure covers a measure of the wrong type or range, and kFrame covers a block
// that runs past the frame.
constexpr const char* kBlock = "Khối không hợp lệ.";
constexpr const char* kMeasure = "Kích thước khối không hợp lệ.";
constexpr const char* kFrame = "Khối vượt khung OBS.";

// Only the blocks now, next and list are accepted. Inside a block only x, y, w, h, fontSize and
// visible are kept, and numbers keep their kind, so 48 stays an integer and 248.5 stays
// fractional.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ValidateModulesTest,
    ::testing::Values(
        ModulesCase{"null", "null", nullptr, kNotData},
        ModulesCase{"array", R"([{"x":1}])", nullptr, kNotData},
        ModulesCase{"empty", "{}", "{}"},
        ModulesCase{"unknown_block_refused", R"({"side":{"x":1}})", nullptr, kBlock},
        ModulesCase{"block_not_object", R"({"now":true})", nullptr, kBlock},
        ModulesCase{"block_null", R"({"list":null})", nullptr, kBlock},
        ModulesCase{"empty_block", R"({"now":{}})", R"({"now":{}})"},
        ModulesCase{"other_keys_dropped", R"({"now":{"x":10,"color":"#ffffff","z":3}})", R"({"now":{"x":10}})"},
        ModulesCase{"kinds_kept", R"({"list":{"x":48,"y":248.5,"visible":false}})",
                    R"({"list":{"x":48,"y":248.5,"visible":false}})"},
        ModulesCase{"visible_text", R"({"next":{"visible":"yes"}})", nullptr, kBlock},
        ModulesCase{"visible_null", R"({"next":{"visible":null}})", nullptr, kBlock},
        ModulesCase{"all_three", R"({"now":{"x":0},"list":{"y":0},"next":{"fontSize":60}})",
                    R"({"now":{"x":0},"list":{"y":0},"next":{"fontSize":60}})"}),
    modules_name);

// Measures must be real numbers; unlike validate_design, text is never converted. x runs 0 to
// 1280, y 0 to 720, w 180 to 1280 and fontSize 12 to 60. h tops out at 720 and needs at least 160
// on list, while now accepts 110 and next refuses 109.
INSTANTIATE_TEST_SUITE_P(
    Measures, ValidateModulesTest,
    ::testing::Values(
        ModulesCase{"text_refused", R"({"now":{"x":"10"}})", nullptr, kMeasure},
        ModulesCase{"null_refused", R"({"now":{"w":null}})", nullptr, kMeasure},
        ModulesCase{"boolean_refused", R"({"now":{"h":true}})", nullptr, kMeasure},
        ModulesCase{"x_negative", R"({"now":{"x":-1}})", nullptr, kMeasure},
        ModulesCase{"x_1281", R"({"now":{"x":1281}})", nullptr, kMeasure},
        ModulesCase{"x_1280_without_w", R"({"now":{"x":1280}})", R"({"now":{"x":1280}})"},
        ModulesCase{"y_720_without_h", R"({"now":{"y":720}})", R"({"now":{"y":720}})"},
        ModulesCase{"y_721", R"({"now":{"y":721}})", nullptr, kMeasure},
        ModulesCase{"w_179", R"({"list":{"w":179}})", nullptr, kMeasure},
        ModulesCase{"w_180", R"({"list":{"w":180}})", R"({"list":{"w":180}})"},
        ModulesCase{"w_1281", R"({"list":{"w":1281}})", nullptr, kMeasure},
        ModulesCase{"list_h_150", R"({"list":{"h":150}})", nullptr, kMeasure},
        ModulesCase{"list_h_159_9", R"({"list":{"h":159.9}})", nullptr, kMeasure},
        ModulesCase{"list_h_160", R"({"list":{"h":160}})", R"({"list":{"h":160}})"},
        ModulesCase{"now_h_150", R"({"now":{"h":150}})", R"({"now":{"h":150}})"},
        ModulesCase{"now_h_110", R"({"now":{"h":110}})", R"({"now":{"h":110}})"},
        ModulesCase{"next_h_109", R"({"next":{"h":109}})", nullptr, kMeasure},
        ModulesCase{"h_721", R"({"next":{"h":721}})", nullptr, kMeasure},
        ModulesCase{"fontSize_11", R"({"now":{"fontSize":11}})", nullptr, kMeasure},
        ModulesCase{"fontSize_12", R"({"now":{"fontSize":12}})", R"({"now":{"fontSize":12}})"},
        ModulesCase{"fontSize_61", R"({"now":{"fontSize":61}})", nullptr, kMeasure}),
    modules_name);

// The frame check runs only when both parts of a pair are present, so x 1200 alone passes. x + w
// may pass 1280 by a small tolerance: 1000 + 280.005 = 1280.005 passes, but 1000 + 280.02 =
// 1280.02 fails. The same holds for y + h against 720, where list with y 561 + h 160 = 721 fails.
INSTANTIATE_TEST_SUITE_P(
    Frame, ValidateModulesTest,
    ::testing::Values(
        ModulesCase{"x_plus_w_within_tolerance", R"({"now":{"x":1000,"w":280.005}})",
                    R"({"now":{"x":1000,"w":280.005}})"},
        ModulesCase{"x_plus_w_exact", R"({"now":{"x":1100,"w":180}})", R"({"now":{"x":1100,"w":180}})"},
        ModulesCase{"x_plus_w_past", R"({"now":{"x":1000,"w":281}})", nullptr, kFrame},
        ModulesCase{"x_plus_w_just_past_tolerance", R"({"now":{"x":1000,"w":280.02}})", nullptr, kFrame},
        ModulesCase{"x_1200_without_w", R"({"now":{"x":1200}})", R"({"now":{"x":1200}})"},
        ModulesCase{"w_1280_without_x", R"({"now":{"w":1280}})", R"({"now":{"w":1280}})"},
        ModulesCase{"y_plus_h_within_tolerance", R"({"now":{"y":600,"h":120.005}})",
                    R"({"now":{"y":600,"h":120.005}})"},
        ModulesCase{"y_plus_h_past", R"({"now":{"y":600,"h":121}})", nullptr, kFrame},
        ModulesCase{"list_y_plus_h_past", R"({"list":{"y":561,"h":160}})", nullptr, kFrame}),
    modules_name);

// Blocks are checked in key order ("list" < "next" < "now"), each one whole
// (measures, then "visible", then the frame) before the next.
INSTANTIATE_TEST_SUITE_P(
    Order, ValidateModulesTest,
    ::testing::Values(
        ModulesCase{"list_before_now", R"({"now":{"x":-1},"list":{"visible":1}})", nullptr, kBlock},
        ModulesCase{"next_before_now", R"({"now":{"visible":1},"next":{"x":-1}})", nullptr, kMeasure},
        ModulesCase{"known_before_unknown", R"({"zone":{},"now":{"x":-1}})", nullptr, kMeasure},
        ModulesCase{"unknown_before_known", R"({"area":{},"now":{"x":-1}})", nullptr, kBlock},
        ModulesCase{"measure_before_visible", R"({"now":{"x":-1,"visible":1}})", nullptr, kMeasure},
        ModulesCase{"visible_before_frame", R"({"now":{"x":1200,"w":500,"visible":1}})", nullptr, kBlock},
        ModulesCase{"measure_before_frame", R"({"now":{"x":1200,"w":500,"h":50}})", nullptr, kMeasure}),
    modules_name);

// NaN and infinity in x are reported as kMeasure, the same as an out-of-range number, not as the
// frame error.
TEST(ValidateModulesNonFinite, MeasuresFail) {
    for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(error_of(validate_modules(Json{{"now", Json{{"x", v}}}})), kMeasure);
    }
}

}  // namespace
}  // namespace veldra
