/*
 * Tests validate_settings, which takes the current settings document and a change object and
 * returns either the whole updated document or one error message. ValidateSettingsTest runs each
 * parameterised case against the same current_document(). A case with a delta expects that
 * document with the delta's top-level keys written over it, and a case without one expects an
 * exact error text. The separate tests cover saved-design ids, name length, the thirty-design
 * limit, byte limits on the look texts, and current documents whose parts are not objects. The
 * PlaylistOutputs fixture checks that the playlist's blocks are judged against the catalogue
 * defaults and the stored measures. Several cases fix which failure is reported when more than one
 * key is wrong, because only the first is returned.
 */
#include "backend/contracts/settings_validation.hpp"

#include <string>

#include <gtest/gtest.h>

#include "backend/contracts/catalogue.hpp"
#include "support/result_checks.hpp"

namespace veldra {
namespace {

using test::error_of;

using test::json;

// The stored defaults (store/settings.cpp) plus a set of tunings, two surface
// configurations and one saved design, as a user's document holds them.
Json current_document() {
    // The outputs hold two surfaces so that a change to one of them can show the other one
    // surviving, and the one saved design gives the list cases something to replace.
    return json(R"({
        "preset": "emo", "uiLanguage": "vi", "aiDevice": "auto", "mode": "classic",
        "design": "folia-classic", "fontScale": 1, "offset": 0, "opacity": 1,
        "transparent": true, "showTitle": false, "background": "common", "font": "RaVo Sans",
        "color": "#f4f1e8", "accent": "#f5c85b", "motion": "normal",
        "tunings": {"classic": {"wordSpacing": 1}, "tilt": {"splitProbability": 0.2}},
        "outputs": {"overlay": {"design": "neon", "opacity": 1.0}, "queue": {"design": "cards"}},
        "savedDesigns": [{"id": "old", "name": "Cũ", "kind": "queue", "config": {}}]
    })");
}

// One parameterised case: the change is sent as JSON text, and a null delta selects the failure
// branch of the test body.
struct SettingsCase {
    const char* name;
    const char* change;  // JSON text
    const char* delta;   // top-level keys that differ from the current document; nullptr when it fails
    // Read only when delta is nullptr. Cases that succeed leave it at its default and never
    // compare it.
    const char* error = "";
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class ValidateSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ValidateSettingsTest, Checks) {
    const auto& c = GetParam();
    const Json current = current_document();
    // Each case starts from a fresh copy of the same document, so no case can see a change made by
    // another.
    auto result = validate_settings(current, json(c.change));
    // The function returns after checking the error, so *result is never read on a failed
    // validation.
    if (c.delta == nullptr) {
        EXPECT_EQ(error_of(result), c.error);
        return;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the result and would be
    // undefined on an error.
    ASSERT_OK(result);
    Json expected = current;
    // The delta lists each changed top-level key with its whole new value. An empty delta "{}"
    // therefore means the result must equal the current document exactly, as in
    // unlisted_keys_ignored and modules_dropped_on_overlay.
    merge_json_object(expected, json(c.delta));
    // The serialised texts are compared rather than Json values, so that a case can tell an
    // integer from a fraction. numbers_keep_kind and checked_values_stored (fontSize 48.0) depend
    // on that distinction.
    EXPECT_EQ(canonical_json(*result), canonical_json(expected));
}

// gtest accepts only letters, digits and underscores in parameter names, and every case name in
// each suite keeps to that and is unique there.
std::string case_name(const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; }

// The exact messages validate_settings returns. Tests compare whole strings, so any change of
// wording in the validator must be made here too.
constexpr const char* kNotData = "Dữ liệu không hợp lệ.";
constexpr const char* kBadConfig = "Cấu hình không hợp lệ.";
constexpr const char* kConfigRange = "Cấu hình ngoài giới hạn.";
// The tuning messages differ by kind: a wrongly typed or out-of-range number gives kTuningRange,
// while a switch that is not a boolean gives kTuningSwitch.
constexpr const char* kTuningSwitch = "Tùy chọn hiệu ứng không hợp lệ.";
constexpr const char* kTuningRange = "Giá trị hiệu ứng ngoài giới hạn.";
constexpr const char* kBadSurface = "Nguồn không hợp lệ.";
constexpr const char* kTooMany = "Quá nhiều mẫu.";
constexpr const char* kBadSaved = "Mẫu không hợp lệ.";

INSTANTIATE_TEST_SUITE_P(
    Plain, ValidateSettingsTest,
    ::testing::Values(
        SettingsCase{"change_null", "null", nullptr, kNotData},
        SettingsCase{"change_array", R"([{"preset":"x"}])", nullptr, kNotData},
        SettingsCase{"change_text", R"("preset")", nullptr, kNotData},
        SettingsCase{"empty_change", "{}", "{}"},
        SettingsCase{"unlisted_keys_ignored", R"({"port":1,"library":"D:/songs","cues":[]})", "{}"},
        SettingsCase{"texts_replace", R"({"preset":"lofi","mode":"","background":"stars"})",
                     R"({"preset":"lofi","mode":"","background":"stars"})"},
        // The top-level look is free text; only "outputs" is held to the catalogue.
        SettingsCase{"texts_not_checked_against_catalogue",
                     R"({"design":"jizura-x","font":"Comic Sans","color":"red","motion":"wild"})",
                     R"({"design":"jizura-x","font":"Comic Sans","color":"red","motion":"wild"})"},
        SettingsCase{"text_number", R"({"design":5})", nullptr, kBadConfig},
        SettingsCase{"text_null", R"({"font":null})", nullptr, kBadConfig},
        SettingsCase{"text_array", R"({"accent":["#ffffff"]})", nullptr, kBadConfig},
        SettingsCase{"switch_false", R"({"transparent":false,"showTitle":true})",
                     R"({"transparent":false,"showTitle":true})"},
        SettingsCase{"switch_text", R"({"showTitle":"true"})", nullptr, kBadConfig},
        SettingsCase{"switch_number", R"({"transparent":1})", nullptr, kBadConfig},
        SettingsCase{"offset_5000", R"({"offset":5000})", R"({"offset":5000})"},
        SettingsCase{"offset_minus_5000", R"({"offset":-5000})", R"({"offset":-5000})"},
        SettingsCase{"offset_5001", R"({"offset":5001})", nullptr, kConfigRange},
        SettingsCase{"offset_minus_5000_5", R"({"offset":-5000.5})", nullptr, kConfigRange},
        SettingsCase{"offset_text", R"({"offset":"100"})", nullptr, kConfigRange},
        SettingsCase{"offset_boolean", R"({"offset":true})", nullptr, kConfigRange},
        SettingsCase{"offset_null", R"({"offset":null})", nullptr, kConfigRange},
        // Stored as given: an integer stays an integer, a fraction a fraction.
        SettingsCase{"numbers_keep_kind", R"({"offset":-12.5,"fontScale":2,"opacity":0.1})",
                     R"({"offset":-12.5,"fontScale":2,"opacity":0.1})"},
        SettingsCase{"fontScale_bounds", R"({"fontScale":0.5})", R"({"fontScale":0.5})"},
        SettingsCase{"fontScale_2_5", R"({"fontScale":2.5})", R"({"fontScale":2.5})"},
        SettingsCase{"fontScale_2_6", R"({"fontScale":2.6})", nullptr, kConfigRange},
        SettingsCase{"fontScale_0_49", R"({"fontScale":0.49})", nullptr, kConfigRange},
        SettingsCase{"opacity_0_05", R"({"opacity":0.05})", nullptr, kConfigRange},
        SettingsCase{"opacity_1_01", R"({"opacity":1.01})", nullptr, kConfigRange},
        SettingsCase{"uiLanguage_en", R"({"uiLanguage":"en"})", R"({"uiLanguage":"en"})"},
        SettingsCase{"uiLanguage_fr", R"({"uiLanguage":"fr"})", nullptr, kBadConfig},
        SettingsCase{"uiLanguage_upper", R"({"uiLanguage":"EN"})", nullptr, kBadConfig},
        SettingsCase{"uiLanguage_null", R"({"uiLanguage":null})", nullptr, kBadConfig},
        SettingsCase{"aiDevice_cpu", R"({"aiDevice":"cpu"})", R"({"aiDevice":"cpu"})"},
        SettingsCase{"aiDevice_cuda", R"({"aiDevice":"cuda"})", nullptr, kBadConfig},
        SettingsCase{"aiDevice_number", R"({"aiDevice":0})", nullptr, kBadConfig}),
    case_name);

// The groups run in a fixed order and the first failure wins.
INSTANTIATE_TEST_SUITE_P(
    Order, ValidateSettingsTest,
    ::testing::Values(
        SettingsCase{"text_before_number", R"({"offset":9999,"preset":1})", nullptr, kBadConfig},
        SettingsCase{"switch_before_number", R"({"offset":9999,"showTitle":1})", nullptr, kBadConfig},
        SettingsCase{"number_before_enumeration", R"({"uiLanguage":"fr","offset":9999})", nullptr, kConfigRange},
        SettingsCase{"enumeration_before_tunings", R"({"tunings":{"tilt":{"splitProbability":2}},"aiDevice":"gpu"})",
                     nullptr, kBadConfig},
        SettingsCase{"tunings_before_outputs", R"({"outputs":{"stage":{}},"tunings":{"tilt":{"splitProbability":2}}})",
                     nullptr, kTuningRange},
        SettingsCase{"outputs_before_saved", R"({"savedDesigns":{},"outputs":{"stage":{}}})", nullptr, kBadSurface},
        SettingsCase{"nothing_kept_from_a_failed_change", R"({"preset":"lofi","savedDesigns":7})", nullptr,
                     kTooMany}),
    case_name);

// Tunings. A non-object value fails with kNotData, and an object replaces the whole stored set,
// which is why "classic" vanishes in replaces_whole_set. Unknown families are dropped whatever
// their value, but a known family must be an object. Unknown entries inside a family are dropped,
// and ranges are per family, so cameraSpeed 0.1 is judged by fume's bounds. Families and entries
// are checked in catalogue order. In families_in_catalogue_order, classic's switch error is
// reported although cadenza's widthRatio 5 also fails and sorts first by key.
INSTANTIATE_TEST_SUITE_P(
    Tunings, ValidateSettingsTest,
    ::testing::Values(
        SettingsCase{"not_object", R"({"tunings":[]})", nullptr, kNotData},
        SettingsCase{"replaces_whole_set", R"({"tunings":{"tilt":{"splitProbability":0.5}}})",
                     R"({"tunings":{"tilt":{"splitProbability":0.5}}})"},
        SettingsCase{"empty_clears", R"({"tunings":{}})", R"({"tunings":{}})"},
        SettingsCase{"unknown_family_dropped", R"({"tunings":{"bogus":{"x":1},"tilt":{}}})", R"({"tunings":{"tilt":{}}})"},
        SettingsCase{"unknown_family_not_object_ignored", R"({"tunings":{"bogus":1}})", R"({"tunings":{}})"},
        SettingsCase{"family_not_object", R"({"tunings":{"tilt":1}})", nullptr, kNotData},
        SettingsCase{"family_null", R"({"tunings":{"cappella":null}})", nullptr, kNotData},
        SettingsCase{"unknown_key_dropped", R"({"tunings":{"tilt":{"splitProbability":1,"speed":3}}})",
                     R"({"tunings":{"tilt":{"splitProbability":1}}})"},
        SettingsCase{"kinds_kept", R"({"tunings":{"partita":{"staggerMin":50,"showGuideLines":true,"staggerMax":150.5}}})",
                     R"({"tunings":{"partita":{"staggerMin":50,"showGuideLines":true,"staggerMax":150.5}}})"},
        SettingsCase{"number_above", R"({"tunings":{"tilt":{"splitProbability":1.2}}})", nullptr, kTuningRange},
        SettingsCase{"number_below", R"({"tunings":{"partita":{"staggerMax":99}}})", nullptr, kTuningRange},
        SettingsCase{"number_as_text", R"({"tunings":{"tilt":{"splitProbability":"0.5"}}})", nullptr, kTuningRange},
        SettingsCase{"number_as_boolean", R"({"tunings":{"lumiere":{"bloom":true}}})", nullptr, kTuningRange},
        SettingsCase{"number_null", R"({"tunings":{"lumiere":{"fogDensity":null}}})", nullptr, kTuningRange},
        SettingsCase{"range_ends", R"({"tunings":{"diorama":{"particleDensity":64,"cameraSpeed":2}}})",
                     R"({"tunings":{"diorama":{"particleDensity":64,"cameraSpeed":2}}})"},
        // The step only guides the slider.
        SettingsCase{"off_step_value", R"({"tunings":{"diorama":{"particleDensity":100}}})",
                     R"({"tunings":{"diorama":{"particleDensity":100}}})"},
        SettingsCase{"particleDensity_1025", R"({"tunings":{"diorama":{"particleDensity":1025}}})", nullptr,
                     kTuningRange},
        SettingsCase{"switch_number", R"({"tunings":{"diorama":{"showParticles":1}}})", nullptr, kTuningSwitch},
        SettingsCase{"switch_text", R"({"tunings":{"cappella":{"showEmoMessages":"true"}}})", nullptr, kTuningSwitch},
        SettingsCase{"same_key_other_range", R"({"tunings":{"cadenza":{"glowIntensity":2},"fume":{"cameraSpeed":0.1}}})",
                     nullptr, kTuningRange},
        // "classic" comes before "cadenza" in the catalogue though not in key order.
        SettingsCase{"families_in_catalogue_order",
                     R"({"tunings":{"cadenza":{"widthRatio":5},"classic":{"enableWordRotation":1}}})", nullptr,
                     kTuningSwitch},
        // Entries in the catalogue's order: the switch "useSemanticLayout" before "staggerMax".
        SettingsCase{"entries_in_catalogue_order",
                     R"({"tunings":{"partita":{"staggerMax":999,"useSemanticLayout":1}}})", nullptr, kTuningSwitch}),
    case_name);

// Outputs. Each sent surface is merged into its stored configuration: sending only overlay's
// opacity keeps its design and leaves queue untouched. An unknown surface name fails with
// kBadSurface. A known surface's configuration is checked and stored in checked form: "jizura-v2"
// becomes "jizura", the text "48" becomes 48.0, and the unknown key x is dropped. Surface checker
// messages pass through unchanged. Surfaces go in key order, so "aaa" fails as unknown before
// overlay's bad colour is seen, while "zzz" comes after it.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ValidateSettingsTest,
    ::testing::Values(
        SettingsCase{"not_object", R"({"outputs":"overlay"})", nullptr, kNotData},
        SettingsCase{"empty", R"({"outputs":{}})", "{}"},
        SettingsCase{"merges_into_current", R"({"outputs":{"overlay":{"opacity":0.5}}})",
                     R"({"outputs":{"overlay":{"design":"neon","opacity":0.5},"queue":{"design":"cards"}}})"},
        SettingsCase{"new_surface", R"({"outputs":{"now-playing":{"design":"vinyl","showArtist":true}}})",
                     R"({"outputs":{"overlay":{"design":"neon","opacity":1.0},"queue":{"design":"cards"},
                                    "now-playing":{"design":"vinyl","showArtist":true}}})"},
        SettingsCase{"checked_values_stored", R"({"outputs":{"overlay":{"design":"jizura-v2","fontSize":"48","x":1}}})",
                     R"({"outputs":{"overlay":{"design":"jizura","opacity":1.0,"fontSize":48.0},
                                    "queue":{"design":"cards"}}})"},
        SettingsCase{"modules_dropped_on_overlay", R"({"outputs":{"overlay":{"modules":{"next":{"x":900}}}}})", "{}"},
        SettingsCase{"unknown_surface", R"({"outputs":{"stage":{}}})", nullptr, kBadSurface},
        SettingsCase{"design_failure", R"({"outputs":{"queue":{"design":"jizura-x"}}})", nullptr,
                     "Lựa chọn thiết kế không hợp lệ: design"},
        SettingsCase{"config_not_object", R"({"outputs":{"queue":null}})", nullptr, kNotData},
        // Surfaces in key order: "overlay" < "zzz", but "aaa" < "overlay".
        SettingsCase{"known_surface_first", R"({"outputs":{"zzz":{},"overlay":{"color":"red"}}})", nullptr,
                     "Màu cần có dạng #RRGGBB."},
        SettingsCase{"unknown_surface_first", R"({"outputs":{"aaa":{},"overlay":{"color":"red"}}})", nullptr,
                     kBadSurface}),
    case_name);

// Saved designs. Any non-array value, even {} or null, fails with kTooMany, and an array replaces
// the whole list. Each element is rebuilt from id, name, kind and config only, so "extra" and the
// config's unknown "zzz" are dropped and the name is trimmed, including Unicode white space. Ids
// must be unique by exact comparison, so "a" and "A" coexist. The config is checked as its kind's
// surface, and a missing config fails with kNotData. Elements are checked in list order, so the
// first element's motion error wins over the second's invalid id "b c".
INSTANTIATE_TEST_SUITE_P(
    SavedDesigns, ValidateSettingsTest,
    ::testing::Values(
        SettingsCase{"empty_list_replaces", R"({"savedDesigns":[]})", R"({"savedDesigns":[]})"},
        SettingsCase{"object", R"({"savedDesigns":{}})", nullptr, kTooMany},
        SettingsCase{"null", R"({"savedDesigns":null})", nullptr, kTooMany},
        SettingsCase{"stored_clean",
                     R"({"savedDesigns":[{"id":"s-1","name":"  Sân khấu  ","kind":"overlay",
                                         "config":{"design":"jizura-x","zzz":1},"extra":true}]})",
                     R"({"savedDesigns":[{"id":"s-1","name":"Sân khấu","kind":"overlay","config":{"design":"jizura"}}]})"},
        SettingsCase{"unicode_white_space_trimmed",
                     "{\"savedDesigns\":[{\"id\":\"a\",\"name\":\"\u3000Đêm\u00a0\u2029\",\"kind\":\"queue\",\"config\":{}}]}",
                     R"({"savedDesigns":[{"id":"a","name":"Đêm","kind":"queue","config":{}}]})"},
        SettingsCase{"element_not_object", R"({"savedDesigns":["s-1"]})", nullptr, kBadSaved},
        SettingsCase{"repeated_id",
                     R"({"savedDesigns":[{"id":"a","name":"A","kind":"queue","config":{}},
                                         {"id":"a","name":"B","kind":"queue","config":{}}]})",
                     nullptr, kBadSaved},
        SettingsCase{"ids_differ_by_case",
                     R"({"savedDesigns":[{"id":"a","name":"A","kind":"queue","config":{}},
                                         {"id":"A","name":"B","kind":"queue","config":{}}]})",
                     R"({"savedDesigns":[{"id":"a","name":"A","kind":"queue","config":{}},
                                         {"id":"A","name":"B","kind":"queue","config":{}}]})"},
        SettingsCase{"blank_name", R"({"savedDesigns":[{"id":"a","name":" \t ","kind":"queue","config":{}}]})",
                     nullptr, kBadSaved},
        SettingsCase{"empty_name", R"({"savedDesigns":[{"id":"a","name":"","kind":"queue","config":{}}]})", nullptr,
                     kBadSaved},
        SettingsCase{"name_missing", R"({"savedDesigns":[{"id":"a","kind":"queue","config":{}}]})", nullptr,
                     kBadSaved},
        SettingsCase{"name_number", R"({"savedDesigns":[{"id":"a","name":7,"kind":"queue","config":{}}]})", nullptr,
                     kBadSaved},
        SettingsCase{"kind_unknown", R"({"savedDesigns":[{"id":"a","name":"A","kind":"stage","config":{}}]})",
                     nullptr, kBadSaved},
        SettingsCase{"kind_missing", R"({"savedDesigns":[{"id":"a","name":"A","config":{}}]})", nullptr, kBadSaved},
        SettingsCase{"config_refused", R"({"savedDesigns":[{"id":"a","name":"A","kind":"queue","config":{"design":"vinyl"}}]})",
                     nullptr, "Lựa chọn thiết kế không hợp lệ: design"},
        SettingsCase{"config_missing", R"({"savedDesigns":[{"id":"a","name":"A","kind":"queue"}]})", nullptr,
                     kNotData},
        SettingsCase{"config_of_playlist_checked",
                     R"({"savedDesigns":[{"id":"a","name":"A","kind":"playlist","config":{"modules":{"now":{"h":100}}}}]})",
                     nullptr, "Kích thước khối không hợp lệ."},
        SettingsCase{"elements_in_order",
                     R"({"savedDesigns":[{"id":"a","name":"A","kind":"queue","config":{"motion":"x"}},
                                         {"id":"b c","name":"B","kind":"queue","config":{}}]})",
                     nullptr, "Lựa chọn thiết kế không hợp lệ: motion"}),
    case_name);

// std::string rather than const char* so that the cases can be built at run time, such as the
// eighty-letter strings.
struct IdCase {
    const char* name;
    std::string id;
    bool accepted;
};

// ^[\w-]{1,80}$ with Unicode word characters, counted in characters.
TEST(ValidateSettingsSavedDesigns, IdPattern) {
    // The length is counted in characters, not bytes: eighty three-byte letters (240 bytes) pass,
    // while 81 ASCII letters fail. Combining marks, connector punctuation and the zero-width
    // joiner count as word characters. A trailing newline, the emoji and a truncated UTF-8
    // sequence are refused.
    const IdCase cases[] = {
        {"plain", "design-01_b", true},
        {"hyphen_only", "-", true},
        {"underscore_only", "_", true},
        {"vietnamese", "mẫu_đẹp-ổn", true},
        {"decomposed_mark", "me\u0302\u0303u", true},
        {"arabic_indic_digit", "\u0663", true},
        {"connector_punctuation", "a\u203Fb", true},
        {"zero_width_joiner", "a\u200Db", true},
        {"eighty_ascii", std::string(80, 'a'), true},
        {"eighty_three_byte_letters", [] { std::string s; for (int i = 0; i < 80; ++i) s += "ệ"; return s; }(), true},
        {"eighty_one", std::string(81, 'a'), false},
        {"empty", "", false},
        {"space", "a b", false},
        {"dot", "a.b", false},
        {"slash", "a/b", false},
        {"trailing_newline", "ab\n", false},
        {"emoji", "a\U0001F3A4", false},
        {"ill_formed_utf8", "a\xC3", false},
    };
    const Json current = current_document();
    for (const auto& c : cases) {
        // Name, kind and config are fixed valid values, so the id alone decides each outcome.
        Json element = {{"id", c.id}, {"name", "N"}, {"kind", "queue"}, {"config", Json::object()}};
        auto result = validate_settings(current, Json{{"savedDesigns", Json::array({element})}});
        if (c.accepted) {
            ASSERT_OK(result);
            // An accepted id is stored exactly as sent, with no trimming or normalisation of its
            // characters.
            EXPECT_EQ((*result)["savedDesigns"][0]["id"], c.id) << c.name;
        } else {
            EXPECT_EQ(error_of(result), kBadSaved) << c.name;
        }
    }
    // An id that is a number rather than a string is refused with the same message as a badly
    // formed one.
    EXPECT_EQ(error_of(validate_settings(current, json(R"({"savedDesigns":[{"id":5,"name":"N","kind":"queue","config":{}}]})"))),
              kBadSaved);
}

// Concatenates piece times copies; zero or a negative count gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Names count characters after trimming; ids and names are not the same limit.
TEST(ValidateSettingsSavedDesigns, NameLength) {
    const Json current = current_document();
    const auto with_name = [&](const std::string& name) {
        Json element = {{"id", "a"}, {"name", name}, {"kind", "queue"}, {"config", Json::object()}};
        return validate_settings(current, Json{{"savedDesigns", Json::array({element})}});
    };
    // Sixty three-byte letters padded with two spaces on each side: after trimming, the name is 60
    // characters (180 bytes) and is accepted and stored without the spaces. Sixty-one letters fail
    // whether each is three bytes or one, so the limit is 60 characters, below the id limit of 80.
    auto sixty = with_name("  " + repeat("ệ", 60) + "  ");
    ASSERT_OK(sixty);
    EXPECT_EQ((*sixty)["savedDesigns"][0]["name"], repeat("ệ", 60));
    EXPECT_EQ(error_of(with_name(repeat("ệ", 61))), kBadSaved);
    EXPECT_EQ(error_of(with_name(repeat("a", 61))), kBadSaved);
}

// The limit is thirty designs: 31 fail with kTooMany, and the same list less one passes with all
// 30 stored.
TEST(ValidateSettingsSavedDesigns, AtMostThirty) {
    const Json current = current_document();
    Json list = Json::array();
    for (int i = 0; i < 31; ++i) {
        // The ids d0 to d30 are all distinct, so the count alone, not a repeated id, decides the
        // failure.
        list.push_back({{"id", "d" + std::to_string(i)}, {"name", "N"}, {"kind", "overlay"}, {"config", Json::object()}});
    }
    EXPECT_EQ(error_of(validate_settings(current, Json{{"savedDesigns", list}})), kTooMany);
    // Removing the last element keeps the remaining ids distinct and in order.
    list.erase(list.end() - 1);
    auto thirty = validate_settings(current, Json{{"savedDesigns", list}});
    ASSERT_OK(thirty);
    EXPECT_EQ((*thirty)["savedDesigns"].size(), 30u);
}

// Byte limits: a Vietnamese letter of three bytes counts three.
TEST(ValidateSettingsTexts, AtMostOneHundredBytes) {
    // Each of the eight look texts is limited to 100 bytes of UTF-8. Thirty-three three-byte
    // letters plus "a" make exactly 100 bytes and pass, while thirty-four letters make 102 and
    // fail like 101 ASCII bytes.
    const Json current = current_document();
    for (const char* key : {"preset", "mode", "design", "background", "font", "color", "accent", "motion"}) {
        for (const std::string& text : {std::string(100, 'a'), repeat("ệ", 33) + "a"}) {
            auto result = validate_settings(current, Json{{key, text}});
            ASSERT_OK(result);
            EXPECT_EQ((*result)[key], text) << key;
        }
        for (const std::string& text : {std::string(101, 'a'), repeat("ệ", 34)}) {
            EXPECT_EQ(error_of(validate_settings(current, Json{{key, text}})), kBadConfig) << key << " " << text.size();
        }
    }
}

// The current document is read from disk, so its parts may not be objects. A null document behaves
// as an empty object and the result holds only the change. Outputs of "broken" are replaced by the
// sent outputs. A surface stored as 5 is replaced by the sent surface alone, with no stored design
// carried over.
TEST(ValidateSettingsCurrent, NonObjectPartsOfTheDocumentGiveWay) {
    // Never written by this program, but read from disk all the same.
    auto from_null = validate_settings(Json(), json(R"({"preset":"lofi"})"));
    ASSERT_OK(from_null);
    EXPECT_EQ(canonical_json(*from_null), R"({"preset":"lofi"})");

    Json current = current_document();
    current["outputs"] = "broken";
    auto outputs = validate_settings(current, json(R"({"outputs":{"queue":{"design":"poster"}}})"));
    ASSERT_OK(outputs);
    EXPECT_EQ(canonical_json((*outputs)["outputs"]), R"({"queue":{"design":"poster"}})");

    current = current_document();
    current["outputs"]["overlay"] = 5;
    auto surface = validate_settings(current, json(R"({"outputs":{"overlay":{"opacity":0.5}}})"));
    ASSERT_OK(surface);
    EXPECT_EQ(canonical_json((*surface)["outputs"]["overlay"]), R"({"opacity":0.5})");
}

// ---------------------------------------------------------------------------
// The playlist's blocks are judged with their defaults and stored measures.

class PlaylistOutputs : public ::testing::Test {
protected:
    // Wraps one playlist configuration as the only surface of a change, so each test states only
    // the playlist part.
    Result<Json> send(const Json& current, std::string_view playlist) {
        Json change = {{"outputs", {{"playlist", json(playlist)}}}};
        return validate_settings(current, change);
    }
    // Builds the expected modules text: the catalogue's default blocks with one block's measures
    // written over, serialised the same way as the result.
    static std::string defaults_with(std::string_view block, std::string_view measures) {
        Json blocks = load_overlay_catalogue()["modules"];
        merge_json_object(blocks[std::string(block)], json(measures));
        return canonical_json(blocks);
    }
};

// With next's default width of 420, x 900 reaches 1320 and is refused, while x 860 reaches 1280
// and passes. The stored modules are then the whole default set with only next's x changed, and
// the overlay surface is unchanged.
TEST_F(PlaylistOutputs, DefaultWidthPushesABlockPastTheFrame) {
    const Json current = current_document();
    // "next" is 420 wide by default: 900 + 420 = 1320.
    EXPECT_EQ(error_of(send(current, R"({"modules":{"next":{"x":900}}})")), "Khối vượt khung OBS.");

    auto fits = send(current, R"({"modules":{"next":{"x":860}}})");
    ASSERT_OK(fits);
    EXPECT_EQ(canonical_json((*fits)["outputs"]["playlist"]["modules"]), defaults_with("next", R"({"x":860})"));
    EXPECT_EQ(canonical_json((*fits)["outputs"]["overlay"]), R"({"design":"neon","opacity":1.0})");
}

// Stored measures take part in the check: next stored at w 300 makes x 900 end at 1200, which
// fits. The stored design "rose" survives a change that sends only modules.
TEST_F(PlaylistOutputs, StoredMeasuresFillInBeforeDefaults) {
    Json current = current_document();
    current["outputs"]["playlist"] = json(R"({"design":"rose","modules":{"next":{"x":100,"w":300}}})");

    auto moved = send(current, R"({"modules":{"next":{"x":900}}})");
    ASSERT_OK(moved);
    const Json& playlist = (*moved)["outputs"]["playlist"];
    EXPECT_EQ(playlist["design"], "rose");
    EXPECT_EQ(canonical_json(playlist["modules"]), defaults_with("next", R"({"x":900,"w":300})"));

    // Sent measures win over stored ones.
    EXPECT_EQ(error_of(send(current, R"({"modules":{"next":{"x":900,"w":400}}})")), "Khối vượt khung OBS.");
}

// Sending only "list" still rebuilds all blocks from the stored ones and the defaults, so the
// stored "now" at y 600 is refused.
TEST_F(PlaylistOutputs, EveryBlockIsJudgedEvenWhenOnlyOneIsSent) {
    Json current = current_document();
    // A stored block that no longer fits with the defaults filled in.
    current["outputs"]["playlist"] = json(R"({"modules":{"now":{"y":600}}})");
    EXPECT_EQ(error_of(send(current, R"({"modules":{"list":{"visible":false}}})")), "Khối vượt khung OBS.");
}

// When the stored modules are not an object, sending empty modules stores the catalogue defaults
// in full and keeps the stored design.
TEST_F(PlaylistOutputs, EmptyModulesStoresTheDefaults) {
    Json current = current_document();
    current["outputs"]["playlist"] = json(R"({"design":"mono","modules":"broken"})");
    auto result = send(current, R"({"modules":{}})");
    ASSERT_OK(result);
    EXPECT_EQ(canonical_json((*result)["outputs"]["playlist"]),
              R"({"design":"mono","modules":)" + canonical_json(load_overlay_catalogue()["modules"]) + "}");
}

// Without a modules key, the stored blocks are kept as they are and are not judged: "now" at x
// 1200 survives. listCount is stored as the fraction 3.0.
TEST_F(PlaylistOutputs, WithoutModulesTheStoredBlocksStayAsTheyAre) {
    Json current = current_document();
    current["outputs"]["playlist"] = json(R"({"design":"rose","modules":{"now":{"x":1200}}})");
    auto result = send(current, R"({"design":"mono","listCount":3})");
    ASSERT_OK(result);
    EXPECT_EQ(canonical_json((*result)["outputs"]["playlist"]),
              R"({"design":"mono","listCount":3.0,"modules":{"now":{"x":1200}}})");
}

// A saved design is checked alone, so it can hold a block that the settings
// route then refuses every time the design is applied.
TEST_F(PlaylistOutputs, SavedDesignAcceptedThatCannotBeApplied) {
    // As a saved design, the playlist config is stored verbatim, with no defaults merged. Sent as
    // the playlist surface, next at x 1150 with its default width of 420 reaches 1570 and is
    // refused.
    const Json current = current_document();
    const Json config = json(R"({"modules":{"next":{"x":1150}}})");
    Json element = {{"id", "wide"}, {"name", "Wide"}, {"kind", "playlist"}, {"config", config}};
    auto saved = validate_settings(current, Json{{"savedDesigns", Json::array({element})}});
    ASSERT_OK(saved);
    EXPECT_EQ(canonical_json((*saved)["savedDesigns"][0]["config"]), R"({"modules":{"next":{"x":1150}}})");
    EXPECT_EQ(error_of(send(*saved, canonical_json(config))), "Khối vượt khung OBS.");
}

}  // namespace
}  // namespace veldra
