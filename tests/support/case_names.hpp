#pragma once
// Tables of cases run one test each, so a slow machine spreads them over its
// cores and each gets its own time limit. The case's description becomes its
// name: words capitalised and run together, anything else dropped.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace veldra::test {

inline std::string case_name(std::string_view text) {
    std::string out;
    bool word_start = true;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            word_start = false;
        } else {
            word_start = true;
        }
    }
    return out;
}

// Names each instance from its case's `name` member.
struct NamedAfterCase {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return case_name(info.param.name);
    }
};

}  // namespace veldra::test
