// Reading the probe's answer out of its standard output.
#include <gtest/gtest.h>

#include "backend/ai/probe.hpp"

namespace veldra {
namespace {

// Each case feeds one captured standard output to read_probe_output. Only the first line that
// begins exactly with the marker is read: a trailing CR is dropped, a missing final line feed is
// fine, and a leading space hides the marker.
TEST(ProbeOutput, TheFirstMarkedLineIsTheAnswer) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<Json> value;  // none: an error
        std::string error;
    };
    const std::vector<Case> cases = {
        {"between other lines", "loading\nVELDRA_PROBE:{\"device\":\"cpu\"}\nbye\n", Json{{"device", "cpu"}}, ""},
        {"CR LF", "VELDRA_PROBE:{\"device\":\"cuda\",\"ms\":12}\r\n", Json{{"device", "cuda"}, {"ms", 12}}, ""},
        {"no final line feed", "x\nVELDRA_PROBE:[1]", Json::array({1}), ""},
        {"the marker alone", "VELDRA_PROBE:\n", std::nullopt, ""},
        {"an unreadable first marked line is not repaired by a later one",
         "VELDRA_PROBE:{bad\nVELDRA_PROBE:{\"device\":\"cpu\"}\n", std::nullopt, ""},
        {"no marker", "ready\n", std::nullopt, "Bộ AI chưa vượt qua kiểm tra khởi động."},
        {"a marker not at the start", " VELDRA_PROBE:{}\n", std::nullopt, "Bộ AI chưa vượt qua kiểm tra khởi động."},
        {"nothing", "", std::nullopt, "Bộ AI chưa vượt qua kiểm tra khởi động."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read_probe_output(c.output);
        if (c.value) {
            // The error message is printed if the call unexpectedly fails, so the failing case
            // shows why.
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, *c.value);
        } else {
            ASSERT_FALSE(result);
            // An empty expected message marks the cases where a marked line was found but its JSON
            // is missing or unreadable.
            if (!c.error.empty()) {
                EXPECT_EQ(result.error().message, c.error);
            } else {
                // Those cases must not be reported with the no-marker message, so the two kinds of
                // failure stay distinguishable.
                EXPECT_NE(result.error().message, "Bộ AI chưa vượt qua kiểm tra khởi động.");
            }
        }
    }
}

}  // namespace
}  // namespace veldra
