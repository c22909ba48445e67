#pragma once
// JSON written inline in the cue tests, and lyric rows as parse_lyrics gives
// them for plain lines.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/util/json.hpp"

namespace veldra::test {

inline Json doc(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) throw std::invalid_argument("bad test JSON: " + parsed.error().message + ": " + std::string(text));
    return std::move(*parsed);
}

inline JsonList list(std::string_view text) { return doc(text).get<JsonList>(); }

// Untimed rows "1".."n" with the texts a, b, c, ...
inline JsonList plain_rows(std::size_t n) {
    JsonList rows;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string text(1, static_cast<char>('a' + i));
        rows.push_back(Json{{"id", std::to_string(i + 1)}, {"text", text}, {"time", nullptr}});
    }
    return rows;
}

// Exact comparison: kinds included (1 and 1.0 differ), keys in order.
#define EXPECT_JSON(actual, expected) EXPECT_EQ(::veldra::canonical_json(actual), ::veldra::canonical_json(expected))

}  // namespace veldra::test
