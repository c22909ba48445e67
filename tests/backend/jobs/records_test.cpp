// The pure pieces of the job pipeline: the finished timing record,
// downloader progress lines and the approval rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/jobs/download_step.hpp"
#include "backend/jobs/job_queue.hpp"
#include "backend/jobs/pipeline.hpp"
#include "backend/util/files.hpp"
#include "support/result_checks.hpp"

namespace veldra {
namespace {

using test::json;

// Each row pairs a raw downloader line with the exact canonical JSON text it must produce. Key
// order and float spelling, such as 25.0 rather than 25, are therefore compared along with the
// values.
struct LineCase {
    const char* line;
    const char* expected;  // canonical record, or nullptr for no record
};

// Expected outcomes, traced: 524288 of 2097152 gives percent 25.0. The marker may sit after other
// text, and the first marker is used. A number may carry trailing text, as in "4VELDRA_DOWNLOAD",
// and may be exponent or plus-signed. A completed count above the total is clamped, so 3000 of
// 2000 reads 2000 and 100.0. NaN, infinite, zero-total or negative values still give a record, but
// without numbers. A missing, empty, space-led or unparsable field gives no record, and so does a
// lower-case marker.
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
    // Each case carries its own line in the failure message, so one broken row does not hide which
    // input failed.
    for (const auto& c : cases) {
        auto record = download_progress_record(c.line);
        // A nullptr expectation means the line must yield an empty result, not a record with empty
        // fields.
        if (!c.expected) {
            EXPECT_FALSE(record) << c.line;
        } else {
            // ASSERT rather than EXPECT, because the record is dereferenced on the next line and
            // must not be read when it is empty.
            ASSERT_TRUE(record) << c.line;
            EXPECT_EQ(canonical_json(*record), c.expected) << c.line;
        }
    }
}

TEST(WorkflowTiming, FinishesTheRecordFromItsOwnTimes) {
    // The current time is taken before any call, so every completedAt written later must be at or
    // above it.
    const double now = static_cast<double>(now_ms());
    struct Case {
        const char* name;
        Json current;
        const char* outcome;
        // Seconds are compared within 1.0, which absorbs the time spent between taking now and the
        // call.
        double total;       // expected seconds, within a second
        double processing;  // expected seconds, within a second
        // elapsed_within follows only the 30-second total. within additionally needs the outcome
        // to be "completed", as the failed 20-second case shows.
        bool elapsed_within;
        bool within;
    };
    // Traces: queuedAt 20000 ms ago with startedAt 5000 ms ago gives total 20 s and processing 5
    // s. With no startedAt, processing is 0. A future queue time clamps the total to 0 but leaves
    // processing at -60. Numeric text is parsed, and a startedAt of "0" gives processing 0. A null
    // record counts from time zero, giving now/1000 seconds.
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
        // completedAt must be an unsigned integer, while both durations must be floats.
        EXPECT_TRUE(timing["completedAt"].is_number_unsigned()) << c.name;
        EXPECT_GE(timing["completedAt"].get<double>(), now) << c.name;
        ASSERT_TRUE(timing["totalSeconds"].is_number_float()) << c.name;
        EXPECT_NEAR(timing["totalSeconds"].get<double>(), c.total, 1.0) << c.name;
        EXPECT_GE(timing["totalSeconds"].get<double>(), 0) << c.name;
        ASSERT_TRUE(timing["processingSeconds"].is_number_float()) << c.name;
        EXPECT_NEAR(timing["processingSeconds"].get<double>(), c.processing, 1.0) << c.name;
        EXPECT_EQ(timing["elapsedWithin30Seconds"], c.elapsed_within) << c.name;
        EXPECT_EQ(timing["within30Seconds"], c.within) << c.name;
        // queuedAt is copied back unchanged, including its text form in the "times as text" case.
        if (c.current.is_object()) EXPECT_EQ(timing["queuedAt"], c.current["queuedAt"]) << c.name;
    }
}

// Fields already in the record survive the finishing step untouched. The six new fields are
// outcome, completedAt, totalSeconds, processingSeconds, elapsedWithin30Seconds and
// within30Seconds. That gives 7 + 6 keys, so none of the old keys is dropped or renamed.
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

// An empty list counts as reviewed. Each entry must be an object whose "reviewed" is the boolean
// true, so text or numeric true fails. A state of "pending" fails, while an absent state passes.
// Arrays and null entries fail.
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
        // The text is parsed and converted to a JsonList before the call, so each element reaches
        // all_marks_reviewed as parsed JSON.
        EXPECT_EQ(all_marks_reviewed(json(text).get<JsonList>()), expected) << text;
    }
}

}  // namespace
}  // namespace veldra
