#pragma once
// Checks on Result/Status values that show the error message on failure.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "backend/util/json.hpp"

#define EXPECT_OK(expr)                                                              \
    do {                                                                             \
        auto&& vd_ok_ = (expr);                                                      \
        EXPECT_TRUE(vd_ok_.has_value()) << #expr << ": " << vd_ok_.error().message;  \
    } while (0)

#define ASSERT_OK(expr)                                                              \
    do {                                                                             \
        auto&& vd_ok_ = (expr);                                                      \
        ASSERT_TRUE(vd_ok_.has_value()) << #expr << ": " << vd_ok_.error().message;  \
    } while (0)

namespace veldra::test {

template <class R>
std::string error_of(const R& result) {
    return result ? std::string("<no error>") : result.error().message;
}

// A JSON text the test writes itself; a typo fails the test.
inline Json json(std::string_view text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : Json();
}

}  // namespace veldra::test
