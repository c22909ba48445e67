// The pure pieces of the job pipeline: progress records, the finished
// timing record, downloader progress lines and the approval rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/jobs/download_step.hpp"
#include "backend/jobs/job_queue.hpp"
#include "backend/jobs/pipeline.hpp"
#include "backend/jobs/progress.hpp"
#include "backend/util/files.hpp"
#include "support/result_checks.hpp"

namespace veldra {
namespace {

using test::json;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ProgressCase {
    const char* name;
    std::optional<double> done;
    std::optional<double> total;
    std::string unit;
    const char* expected;  // canonical text, stage "s" and label "L"
};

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

struct LineCase {
    const char* line;
    const char* expected;  // canonical record, or nullptr for no record
};

TEST(DownloadProgressLine, OnlyMarkedLinesWithTwoNumbersGiveRecords) {
    const LineCase cases[] = {
        {"VELDRA_DOWNLOAD:524288:2097152",
         R"({"completed":524288.0,"label":"Đang tải video","percent":25.0,"stage":"downloading","total":2097152.0,"unit":"bytes"})"},
        {"[download] VELDRA_DOWNLOAD:1:4VELDRA_DOWNLOAD:9:9",
         R"({"completed":1.0,"label":"Đang tải video","percent":25.0,"stage":"downloading","total":4.0,"unit":"bytes"})"},
        {"VELDRA_DOWNLOAD:3000:2000:more:pieces",
         R"({"completed":2000.0,"label":"Đang tải video","percent":100.0,"stage":"downloading","total":2000.0,"unit":"bytes"})"},
        {"VELDRA_DOWNLOAD:1e3:+4e3",
         R"({"completed":1000.0,"label":"Đang tải video","percent":25.0,"stage":"downloading","total":4000.0,"unit":"bytes"})"},
        // Readable but meaningless numbers: the indeterminate bar.
        {"VELDRA_DOWNLOAD:nan:100", R"({"label":"Đang tải video","stage":"downloading"})"},
        {"VELDRA_DOWNLOAD:100:inf", R"({"label":"Đang tải video","stage":"downloading"})"},
        {"VELDRA_DOWNLOAD:100:0", R"({"label":"Đang tải video","stage":"downloading"})"},
        {"VELDRA_DOWNLOAD:-5:100", R"({"label":"Đang tải video","stage":"downloading"})"},
        // Not progress lines.
        {"VELDRA_DOWNLOAD:524288:ab", nullptr},
        {"VELDRA_DOWNLOAD:100:NA", nullptr},
        {"VELDRA_DOWNLOAD:100", nullptr},
        {"VELDRA_DOWNLOAD::100", nullptr},
        {"VELDRA_DOWNLOAD: 10:100", nullptr},
        {"VELDRA_DOWNLOAD:1:VELDRA_DOWNLOAD:9:9", nullptr},
        {"[download]  25.0% of 2.00MiB at 1.00MiB/s ETA 00:01", nullptr},
        {"veldra_download:1:2", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto record = download_progress_record(c.line);
        if (!c.expected) {
            EXPECT_FALSE(record) << c.line;
        } else {
            ASSERT_TRUE(record) << c.line;
            EXPECT_EQ(canonical_json(*record), c.expected) << c.line;
        }
    }
}

TEST(ProgressThrottle, StoresAtMostOncePerWindowAndTheLatestLast) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    constexpr auto kWindow = 100ms;
    asio::io_context io;
    std::vector<std::pair<int, Clock::time_point>> stored;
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
    EXPECT_EQ(numbers(), std::vector<int>{1});
    // The window's end stores the latest waiting record, and only that one.
    io.run();
    ASSERT_EQ(numbers(), (std::vector<int>{1, 50}));
    EXPECT_GE(stored[1].second - first, kWindow);

    // A record that comes after a quiet window goes at once.
    std::this_thread::sleep_for(kWindow);
    throttle->offer(51);
    EXPECT_EQ(numbers(), (std::vector<int>{1, 50, 51}));

    // The end stores what waits without waiting for the window, then nothing more.
    throttle->offer(52);
    throttle->offer(53);
    throttle->finish();
    EXPECT_EQ(numbers(), (std::vector<int>{1, 50, 51, 53}));
    throttle->offer(54);
    throttle->finish();
    io.restart();
    io.run();
    EXPECT_EQ(numbers(), (std::vector<int>{1, 50, 51, 53}));
}

TEST(WorkflowTiming, FinishesTheRecordFromItsOwnTimes) {
    const double now = static_cast<double>(now_ms());
    struct Case {
        const char* name;
        Json current;
        const char* outcome;
        double total;       // expected seconds, within a second
        double processing;  // expected seconds, within a second
        bool elapsed_within;
        bool within;
    };
    const Case cases[] = {
        {"failed after 20 s", Json{{"queuedAt", now - 20000}, {"startedAt", now - 5000}}, "failed", 20, 5, true, false},
        {"completed in 20 s", Json{{"queuedAt", now - 20000}, {"startedAt", now - 5000}}, "completed", 20, 5, true, true},
        {"completed in 40 s", Json{{"queuedAt", now - 40000}, {"startedAt", now - 1000}}, "completed", 40, 1, false, false},
        {"cancelled while queued", Json{{"queuedAt", now - 2000}, {"totalSeconds", nullptr}}, "cancelled", 2, 0, true, false},
        {"queued in the future", Json{{"queuedAt", now + 60000}, {"startedAt", now + 60000}}, "completed", 0, -60, true, true},
        {"times as text", Json{{"queuedAt", std::to_string(now - 3000)}, {"startedAt", "0"}}, "completed", 3, 0, true, true},
        {"no record", Json(), "failed", now / 1000, 0, false, false},
    };
    for (const auto& c : cases) {
        const Json timing = workflow_timing(c.current, c.outcome);
        ASSERT_TRUE(timing.is_object()) << c.name;
        EXPECT_EQ(timing["outcome"], c.outcome) << c.name;
        EXPECT_TRUE(timing["completedAt"].is_number_unsigned()) << c.name;
        EXPECT_GE(timing["completedAt"].get<double>(), now) << c.name;
        ASSERT_TRUE(timing["totalSeconds"].is_number_float()) << c.name;
        EXPECT_NEAR(timing["totalSeconds"].get<double>(), c.total, 1.0) << c.name;
        EXPECT_GE(timing["totalSeconds"].get<double>(), 0) << c.name;
        ASSERT_TRUE(timing["processingSeconds"].is_number_float()) << c.name;
        EXPECT_NEAR(timing["processingSeconds"].get<double>(), c.processing, 1.0) << c.name;
        EXPECT_EQ(timing["elapsedWithin30Seconds"], c.elapsed_within) << c.name;
        EXPECT_EQ(timing["within30Seconds"], c.within) << c.name;
        if (c.current.is_object()) EXPECT_EQ(timing["queuedAt"], c.current["queuedAt"]) << c.name;
    }
}

TEST(WorkflowTiming, KeepsTheStepDurationsAndReuseFlags) {
    const Json current = json(R"({"alignmentSeconds":2.5,"downloadSeconds":1.25,"mediaReused":true,
                                  "queueSeconds":0.5,"queuedAt":1000,"resultReused":false,"startedAt":1500})");
    Json timing = workflow_timing(current, "completed");
    for (const char* key : {"alignmentSeconds", "downloadSeconds", "mediaReused", "queueSeconds", "queuedAt",
                            "resultReused", "startedAt"}) {
        EXPECT_TRUE(json_equal(timing[key], current[key])) << key;
    }
    EXPECT_EQ(timing.size(), current.size() + 6);
}

TEST(AllMarksReviewed, EveryCueMustBeLockedAndDecided) {
    const std::pair<const char*, bool> cases[] = {
        {"[]", true},
        {R"([{"reviewed":true,"state":"present","time":1}])", true},
        {R"([{"reviewed":true,"state":"absent","time":null}])", true},
        {R"([{"reviewed":true}])", true},
        {R"([{"reviewed":true,"state":"present"},{"reviewed":false,"state":"present"}])", false},
        {R"([{"reviewed":true,"state":"pending","time":null}])", false},
        {R"([{"state":"present","time":1}])", false},
        {R"([{"reviewed":"true","state":"present"}])", false},
        {R"([{"reviewed":1,"state":"present"}])", false},
        {R"([["reviewed",true]])", false},
        {R"([null])", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(all_marks_reviewed(json(text).get<JsonList>()), expected) << text;
    }
}

}  // namespace
}  // namespace veldra
