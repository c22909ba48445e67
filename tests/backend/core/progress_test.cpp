// Progress records and the throttle that holds a fast stream of them to a
// few stores a second.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/core/progress.hpp"

namespace veldra {
namespace {

// Used for the cases where done or total is not a finite number.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ProgressCase {
    const char* name;
    std::optional<double> done;
    std::optional<double> total;
    std::string unit;
    // The expected canonical text, with keys in sorted order as the strings show.
    const char* expected;  // canonical text, stage "s" and label "L"
};

// The percent is done / total × 100, so 1 and 3 give 33.333333333333336. Done is capped at total,
// so 12 of 10 gives 100. A unit other than exactly "bytes", "seconds" or "files" becomes "files".
// A missing, negative or non-finite value, or a total of zero, leaves only stage and label.
TEST(ProgressRecord, NumbersOnlyWhenTheyDrawASaneBar) {
    const ProgressCase cases[] = {
        {"half", 5, 10, "bytes", R"({"completed":5.0,"label":"L","percent":50.0,"stage":"s","total":10.0,"unit":"bytes"})"},
        {"beyond total", 12, 10, "seconds",
         R"({"completed":10.0,"label":"L","percent":100.0,"stage":"s","total":10.0,"unit":"seconds"})"},
        {"nothing done", 0, 10, "files", R"({"completed":0.0,"label":"L","percent":0.0,"stage":"s","total":10.0,"unit":"files"})"},
        {"fraction kept", 1, 3, "bytes",
         R"({"completed":1.0,"label":"L","percent":33.333333333333336,"stage":"s","total":3.0,"unit":"bytes"})"},
        {"unit case differs", 1, 2, "Seconds", R"({"completed":1.0,"label":"L","percent":50.0,"stage":"s","total":2.0,"unit":"files"})"},
        {"unit prefix", 1, 2, "byte", R"({"completed":1.0,"label":"L","percent":50.0,"stage":"s","total":2.0,"unit":"files"})"},
        {"unit empty", 1, 2, "", R"({"completed":1.0,"label":"L","percent":50.0,"stage":"s","total":2.0,"unit":"files"})"},
        {"total zero", 0, 0, "bytes", R"({"label":"L","stage":"s"})"},
        {"total negative", 1, -5, "bytes", R"({"label":"L","stage":"s"})"},
        {"done negative", -1, 10, "bytes", R"({"label":"L","stage":"s"})"},
        {"done infinite", kInf, 10, "bytes", R"({"label":"L","stage":"s"})"},
        {"total infinite", 1, kInf, "bytes", R"({"label":"L","stage":"s"})"},
        {"done nan", kNan, 10, "bytes", R"({"label":"L","stage":"s"})"},
        {"total nan", 1, kNan, "bytes", R"({"label":"L","stage":"s"})"},
        {"done missing", std::nullopt, 10, "bytes", R"({"label":"L","stage":"s"})"},
        {"total missing", 1, std::nullopt, "bytes", R"({"label":"L","stage":"s"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_json(make_progress_record("s", "L", c.done, c.total, c.unit)), c.expected) << c.name;
    }
}

// The stage is cut to 60 characters and the label to 140. Each "ạ" is several bytes, so 150 of
// them are cut to 140 characters, not 140 bytes. 100 two-byte "ă" characters stay whole.
TEST(ProgressRecord, TextsAreCutByCharactersNotBytes) {
    const std::string stage61(61, 's');
    const std::string label140(140, 'l');
    const std::string label141 = label140 + "x";
    std::string vietnamese;
    for (int i = 0; i < 100; ++i) vietnamese += "ă";  // 200 bytes
    std::string long_vietnamese;
    for (int i = 0; i < 150; ++i) long_vietnamese += "ạ";

    EXPECT_EQ(make_progress_record(stage61, "L", {}, {}, "")["stage"], std::string(60, 's'));
    EXPECT_EQ(make_progress_record("s", label140, {}, {}, "")["label"], label140);
    EXPECT_EQ(make_progress_record("s", label141, {}, {}, "")["label"], label140);
    EXPECT_EQ(make_progress_record("s", vietnamese, {}, {}, "")["label"], vietnamese);
    std::string cut;
    for (int i = 0; i < 140; ++i) cut += "ạ";
    EXPECT_EQ(make_progress_record("s", long_vietnamese, {}, {}, "")["label"], cut);
}

TEST(ProgressThrottle, StoresAtMostOncePerWindowAndTheLatestLast) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    constexpr auto kWindow = 100ms;
    asio::io_context io;
    std::vector<std::pair<int, Clock::time_point>> stored;
    // Records each stored value with the time it was stored, for the window check below.
    auto throttle = ProgressThrottle::create(io.get_executor(), kWindow, [&](const Json& record) {
        stored.emplace_back(record.get<int>(), Clock::now());
    });
    const auto numbers = [&] {
        std::vector<int> out;
        for (const auto& [n, at] : stored) out.push_back(n);
        return out;
    };

    const auto first = Clock::now();
    throttle->offer(1);
    for (int i = 2; i <= 50; ++i) throttle->offer(i);
    // The first offer is stored at once; offers 2 to 50 arrive inside its window and wait.
    EXPECT_EQ(numbers(), std::vector<int>{1});
    // The window's end stores the latest waiting record, and only that one.
    io.run();
    ASSERT_EQ(numbers(), (std::vector<int>{1, 50}));
    // The window's end comes at least 100 ms after the first offer.
    EXPECT_GE(stored[1].second - first, kWindow);

    // A record that comes after a quiet window goes at once.
    std::this_thread::sleep_for(kWindow);
    throttle->offer(51);
    EXPECT_EQ(numbers(), (std::vector<int>{1, 50, 51}));

    // The end stores what waits without waiting for the window, then nothing more.
    throttle->offer(52);
    throttle->offer(53);
    throttle->finish();
    // finish stores 53, the latest of the two waiting offers, at once; 52 is dropped.
    EXPECT_EQ(numbers(), (std::vector<int>{1, 50, 51, 53}));
    throttle->offer(54);
    throttle->finish();
    // io.run returned once it ran out of work, so restart is needed before running again. This
    // shows that no timer left over stores 54.
    io.restart();
    io.run();
    EXPECT_EQ(numbers(), (std::vector<int>{1, 50, 51, 53}));
}

}  // namespace
}  // namespace veldra
