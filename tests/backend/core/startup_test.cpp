/*
 * Tests the startup helpers: collecting the tracks a previous run left queued, downloading or
 * aligning, together with the job order counter to resume from; reading the port from RAVO_PORT;
 * and the initial playback state and engine key. Each library test opens a fresh store in a temp
 * folder and saves tracks before collecting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "backend/core/app_state.hpp"
#include "backend/core/backend.hpp"
#include "backend/store/library.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

using test::TempDir;

// A null order leaves jobQueuedOrder unset, so tracks without an order can be built.
Json track(const std::string& id, const char* status, Json order) {
    Json t{{"id", id}, {"status", status}};
    if (!order.is_null()) t["jobQueuedOrder"] = order;
    return t;
}

std::vector<std::string> ids_of(const std::vector<Json>& tracks) {
    std::vector<std::string> ids;
    for (const auto& t : tracks) ids.push_back(t["id"]);
    return ids;
}

TEST(InterruptedTracks, SortedByQueueOrderWithTheCounterAtTheLargestOrder) {
    TempDir dir;
    auto db = open_library_store(dir.path());
    ASSERT_TRUE(db) << db.error().message;
    for (const auto& t : {track("a", "aligning", 7), track("done", "ready", 2), track("q", "queued", 3),
                          track("d", "downloading", 5)}) {
        ASSERT_TRUE(save_track(*db, t));
    }
    auto found = collect_interrupted_tracks(*db);
    ASSERT_TRUE(found) << found.error().message;
    // Only the three unfinished tracks come back, sorted by their orders 3, 5 and 7; done is ready
    // and is skipped.
    EXPECT_EQ(ids_of(found->tracks), (std::vector<std::string>{"q", "d", "a"}));
    // The counter is 7, the largest order.
    EXPECT_EQ(found->job_order_counter, 7u);
}

TEST(InterruptedTracks, OrderEdgeCases) {
    TempDir dir;
    auto db = open_library_store(dir.path());
    ASSERT_TRUE(db);
    // Missing orders count as 0 and come first; equal orders keep library order;
    // a text order reads as a number; negatives sort first but count as 0.
    for (const auto& t : {track("p2", "queued", 2), track("none", "queued", nullptr), track("p2b", "aligning", 2.0),
                          track("text", "queued", "1"), track("neg", "downloading", -4),
                          track("idle", "ready", 40.9)}) {
        ASSERT_TRUE(save_track(*db, t));
    }
    auto found = collect_interrupted_tracks(*db);
    ASSERT_TRUE(found);
    // Worked order: -4, missing, "1", 2 and 2.0 give neg, none, text, p2, p2b.
    EXPECT_EQ(ids_of(found->tracks), (std::vector<std::string>{"neg", "none", "text", "p2", "p2b"}));
    // The counter is the largest order over every track, ready ones included, cut to a whole
    // number: idle's 40.9 gives 40.
    EXPECT_EQ(found->job_order_counter, 40u);
}

TEST(InterruptedTracks, EmptyLibraryStartsTheCounterAtZero) {
    TempDir dir;
    auto db = open_library_store(dir.path());
    ASSERT_TRUE(db);
    auto found = collect_interrupted_tracks(*db);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->tracks.empty());
    EXPECT_EQ(found->job_order_counter, 0u);
}

TEST(ConfiguredPort, ReadsRavoPort) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<std::uint16_t> port;
        const char* message;
    };
    // Unset falls back to 18767, and so does a lone 0xFF byte, which is not valid UTF-8. A "+"
    // sign and leading zeros parse. Empty text, "-", spaces, trailing letters and values above
    // 65535 fail with the listed messages.
    const std::vector<Case> cases = {
        {nullptr, 18767, ""},
        {"0", 0, ""},
        {"+18767", 18767, ""},
        {"018767", 18767, ""},
        {"65535", 65535, ""},
        {"\xff", 18767, ""},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"-", std::nullopt, "invalid digit found in string"},
        {" 80", std::nullopt, "invalid digit found in string"},
        {"80x", std::nullopt, "invalid digit found in string"},
        {"65536", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        // setenv changes the whole process environment, so the variable is removed again after the
        // loop.
        if (c.value) ::setenv("RAVO_PORT", c.value, 1);
        else ::unsetenv("RAVO_PORT");
        auto port = configured_port();
        if (c.port) {
            ASSERT_TRUE(port) << (c.value ? c.value : "unset");
            EXPECT_EQ(*port, *c.port);
        } else {
            ASSERT_FALSE(port) << c.value;
            EXPECT_EQ(port.error().message, c.message) << c.value;
        }
    }
    ::unsetenv("RAVO_PORT");
}

TEST(AppStateValues, InitialPlaybackAndEngineKey) {
    auto playback = initial_playback_state();
    const std::string text = canonical_json(playback);
    // Only "at" varies and may be any run of digits; the rest is fixed: paused, position 0, volume
    // 0.8 and no track.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\{"at":[0-9]+,"duration":0,"error":null,"paused":true,"position":0,"trackId":null,"volume":0\.8\})")))
        << text;
    EXPECT_FALSE(playback.contains("features"));

    const auto key = new_engine_key();
    // The key is 64 lowercase hex digits, and two calls give different keys.
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
    EXPECT_NE(key, new_engine_key());
}

}  // namespace
}  // namespace veldra
