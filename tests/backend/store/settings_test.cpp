/*
 * Checks how settings come out of the library store. The defaults have fifteen keys and a fixed
 * canonical text. A library with no stored row gives those defaults and writes no row. A stored
 * row is merged over the defaults key by key. A row the parser refuses fails with the parser's own
 * message. Results are compared as canonical_json text, so key order and number form both count.
 */
#include "backend/store/settings.hpp"

#include <gtest/gtest.h>

#include "backend/store/library.hpp"
#include "store_fixture.hpp"

namespace veldra {
namespace {

using test::error_of;
using test::StoreTest;

// Canonical text of the defaults, with keys in sorted order and fontScale, offset and opacity
// written as integers (1, 0, 1).
constexpr const char* kDefaultsText =
    R"({"accent":"#f5c85b","aiDevice":"auto","background":"common","color":"#f4f1e8","design":"folia-classic",)"
    R"("font":"RaVo Sans","fontScale":1,"mode":"classic","motion":"normal","offset":0,"opacity":1,"preset":"emo",)"
    R"("showTitle":false,"transparent":true,"uiLanguage":"vi"})";

TEST(SettingsDefaults, SerialiseAsFifteenKeysWithIntegerNumbers) {
    Json defaults = default_settings();
    EXPECT_EQ(defaults.size(), 15u);
    EXPECT_EQ(canonical_json(defaults), kDefaultsText);
}

TEST_F(StoreTest, FreshLibraryLoadsDefaultsWithoutWritingARow) {
    auto settings = load_settings(db);
    ASSERT_OK(settings);
    EXPECT_EQ(canonical_json(*settings), kDefaultsText);
    auto row = load_settings_row(db);
    ASSERT_OK(row);
    EXPECT_FALSE(row->has_value());
}

TEST_F(StoreTest, StoredSettingsAreMergedOverDefaults) {
    // Expected: the defaults text with these keys replaced or added.
    struct Case {
        const char* stored;
        Json changes;
    };
    // Payloads that are not objects (an array, a string, null), and the empty object, change
    // nothing, so their expected text is the defaults alone.
    const Case cases[] = {
        {R"({"uiLanguage":"en"})", Json{{"uiLanguage", "en"}}},
        {R"({"tunings":{"a":[1,2]},"offset":-150})", Json{{"tunings", {{"a", {1, 2}}}}, {"offset", -150}}},
        // A stored key replaces the default whole, even with another kind of value.
        {R"({"font":{"family":"X"},"opacity":0.5})", Json{{"font", {{"family", "X"}}}, {"opacity", 0.5}}},
        {R"([1,2])", Json::object()},
        {R"("emo")", Json::object()},
        {R"(null)", Json::object()},
        {R"({})", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // INSERT OR REPLACE on id 1 keeps a single row, so each case overwrites the payload of the
        // one before.
        ASSERT_OK(db.execute("INSERT OR REPLACE INTO settings(id,payload) VALUES(1,?)", {c.stored}));
        Json expected = default_settings();
        // For the second case, expected is the defaults with offset -150 in place of 0, plus a new
        // tunings key.
        merge_json_object(expected, c.changes);
        auto settings = load_settings(db);
        ASSERT_OK(settings);
        EXPECT_EQ(canonical_json(*settings), canonical_json(expected));
        // Nothing is written back.
        EXPECT_EQ(load_settings_row(db)->value_or(""), c.stored);
    }
}

TEST_F(StoreTest, UnparseableStoredSettingsFailWithTheParserMessage) {
    const char* payload = "{\"uiLanguage\":";
    ASSERT_OK(db.execute("INSERT INTO settings(id,payload) VALUES(1,?)", {payload}));
    auto settings = load_settings(db);
    ASSERT_FALSE(settings);
    // The next line stops this from passing when both messages are empty.
    EXPECT_EQ(settings.error().message, error_of(parse_json(payload)));
    EXPECT_FALSE(settings.error().message.empty());
}

}  // namespace
}  // namespace veldra
