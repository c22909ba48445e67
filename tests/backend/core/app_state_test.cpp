/*
 * Checks the initial playback JSON: fixed fields, any digits for "at", and no "features" key. Also
 * checks that new_engine_key gives 64 lowercase hex characters and a different key on each call.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "backend/core/app_state.hpp"

namespace veldra {
namespace {

TEST(AppStateValues, InitialPlaybackAndEngineKey) {
    auto playback = initial_playback_state();
    const std::string text = canonical_json(playback);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\{"at":[0-9]+,"duration":0,"error":null,"paused":true,"position":0,"trackId":null,"volume":0\.8\})")))
        << text;
    EXPECT_FALSE(playback.contains("features"));

    const auto key = new_engine_key();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
    EXPECT_NE(key, new_engine_key());
}


}  // namespace
}  // namespace veldra
