/*
 * Tests the cue contracts: normalise_cues fills in each cue's state and reviewed flag,
 * validate_timed_rows checks imported timed rows, and validate_review_cues checks a reviewer's
 * cues against the lyric rows. The track readers are track_busy, track_duration,
 * timed_present_cues, draft_complete and track_playable. Inputs are built from JSON text by doc
 * and list from cue_fixtures.hpp, and plain_rows supplies lyric rows. The validators return one
 * message, and many cases fix which failure is reported when several rows or checks fail. Every
 * function is also fed non-object tracks and cues, where the expected answer is an empty or false
 * result rather than an error.
 */
#include "backend/contracts/cues.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cue_fixtures.hpp"
#include "support/result_checks.hpp"

namespace veldra {
namespace {

using test::doc;
using test::error_of;
using test::list;
using test::plain_rows;

// Passed as the duration when no end limit applies, and returned by track_duration whenever a
// track's duration cannot be used.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows are numbered from 1, so row_message(1) names the first row.
std::string row_message(int i) { return "Mốc dòng " + std::to_string(i) + " không hợp lệ hoặc sai thứ tự."; }

// ---------------------------------------------------------------- normalise_cues

struct NormaliseCase {
    const char* name;
    const char* track;
    const char* expected;
    // Gives gtest the case name to print instead of the struct's bytes.
    friend void PrintTo(const NormaliseCase& c, std::ostream* os) { *os << c.name; }
};

class NormaliseCuesTest : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(NormaliseCuesTest, CompletesStateAndReviewed) {
    const auto& c = GetParam();
    // Text starting with a brace or bracket is parsed as JSON, and anything else becomes a JSON
    // string, which is how track_is_text passes the string "cues" as the track.
    const Json track = c.track[0] == '{' || c.track[0] == '[' ? doc(c.track) : Json(c.track);
    EXPECT_JSON(normalise_cues(track), doc(c.expected));
}

// A track that is not an object, or has no cues array, gives []. A cue's state that is missing,
// empty or not text becomes "present" when its time is a number and "pending" otherwise; a text
// time such as "3" counts as not a number. A missing time stays missing, and unknown state words
// and "absent" with a time are kept. reviewed is true only for an exact true on the cue or
// approved exactly true on the track. Elements that are not objects pass through unchanged, even
// under approval.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormaliseCuesTest,
    ::testing::Values(
        NormaliseCase{"no_cues", R"({})", "[]"},
        NormaliseCase{"cues_not_array", R"({"cues":{"0":{"time":1}}})", "[]"},
        NormaliseCase{"track_not_object", R"([{"time":1}])", "[]"},
        NormaliseCase{"track_is_text", "cues", "[]"},
        NormaliseCase{"numeric_time_without_state_is_present", R"({"cues":[{"id":"1","time":2.5}]})",
                      R"([{"id":"1","reviewed":false,"state":"present","time":2.5}])"},
        NormaliseCase{"integer_time_keeps_its_kind", R"({"cues":[{"time":3}]})",
                      R"([{"reviewed":false,"state":"present","time":3}])"},
        NormaliseCase{"null_time_without_state_is_pending", R"({"cues":[{"time":null}]})",
                      R"([{"reviewed":false,"state":"pending","time":null}])"},
        NormaliseCase{"missing_time_without_state_is_pending_and_gets_no_time", R"({"cues":[{"id":"1"}]})",
                      R"([{"id":"1","reviewed":false,"state":"pending"}])"},
        NormaliseCase{"text_time_is_not_a_number", R"({"cues":[{"time":"3"}]})",
                      R"([{"reviewed":false,"state":"pending","time":"3"}])"},
        NormaliseCase{"empty_state_is_completed", R"({"cues":[{"state":"","time":1}]})",
                      R"([{"reviewed":false,"state":"present","time":1}])"},
        NormaliseCase{"non_text_state_is_replaced", R"({"cues":[{"state":7,"time":null}]})",
                      R"([{"reviewed":false,"state":"pending","time":null}])"},
        NormaliseCase{"unknown_state_is_kept", R"({"cues":[{"state":"foo","time":1}]})",
                      R"([{"reviewed":false,"state":"foo","time":1}])"},
        NormaliseCase{"absent_with_time_is_kept_as_it_is", R"({"cues":[{"state":"absent","time":4}]})",
                      R"([{"reviewed":false,"state":"absent","time":4}])"},
        NormaliseCase{"own_reviewed_true_kept", R"({"cues":[{"state":"present","time":1,"reviewed":true}]})",
                      R"([{"reviewed":true,"state":"present","time":1}])"},
        NormaliseCase{"reviewed_must_be_exactly_true",
                      R"({"cues":[{"time":1,"reviewed":"true"},{"time":2,"reviewed":1}]})",
                      R"([{"reviewed":false,"state":"present","time":1},
                          {"reviewed":false,"state":"present","time":2}])"},
        NormaliseCase{"approved_track_locks_every_cue",
                      R"({"approved":true,"cues":[{"time":1,"reviewed":false},{"state":"absent","time":null}]})",
                      R"([{"reviewed":true,"state":"present","time":1},
                          {"reviewed":true,"state":"absent","time":null}])"},
        NormaliseCase{"approved_must_be_exactly_true", R"({"approved":"true","cues":[{"time":1}]})",
                      R"([{"reviewed":false,"state":"present","time":1}])"},
        NormaliseCase{"other_keys_are_kept",
                      R"({"cues":[{"id":"1","text":"la","time":1,"engine":"x","confidence":0.5}]})",
                      R"([{"confidence":0.5,"engine":"x","id":"1","reviewed":false,"state":"present",
                           "text":"la","time":1}])"},
        // Not cues at all: left unchanged for the validators to refuse, never
        // turned into objects.
        NormaliseCase{"non_object_elements_left_alone", R"({"approved":true,"cues":[null,3,"x",[]]})",
                      R"([null,3,"x",[]])"}),
    [](const auto& info) { return std::string(info.param.name); });

// normalise_cues returns a new list: the const track compares equal to its copy afterwards.
TEST(NormaliseCues, LeavesTheTrackUnchanged) {
    const Json track = doc(R"({"approved":true,"cues":[{"time":1}]})");
    const Json before = track;
    normalise_cues(track);
    EXPECT_JSON(track, before);
}

// ---------------------------------------------------------------- validate_timed_rows

struct TimedCase {
    const char* name;
    const char* rows;
    double duration;
    const char* reference;  // nullptr: no reference
    std::string expected;   // empty: success
    friend void PrintTo(const TimedCase& c, std::ostream* os) { *os << c.name; }
};

class ValidateTimedRowsTest : public ::testing::TestWithParam<TimedCase> {};

// Without a reference, the pointer passed is null rather than a pointer to an empty list, which
// would demand zero rows.
TEST_P(ValidateTimedRowsTest, ChecksTimesThenReference) {
    const auto& c = GetParam();
    const JsonList rows = list(c.rows);
    JsonList reference;
    if (c.reference) reference = list(c.reference);
    // The pointer refers to the local list, which outlives the call.
    const auto status = validate_timed_rows(rows, c.duration, c.reference ? &reference : nullptr);
    if (c.expected.empty()) {
        EXPECT_OK(status);
    } else {
        EXPECT_EQ(error_of(status), c.expected);
    }
}

// An empty row list fails with the LRC message before any reference count is compared. Each row
// needs a finite numeric time from 0 to the duration, not below the previous row's time; both ends
// are inclusive, so 0 and exactly 10 pass. In "backwards", times 1, 3, 2.999 fail at row 3. With a
// reference, each row's id and text must equal the reference's exactly, kind included, so 1
// differs from "1", and a missing text equals null. Rows are checked in order, the time before the
// text within a row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTimedRowsTest,
    ::testing::Values(
        TimedCase{"no_rows", "[]", kInf, nullptr, "LRC không có mốc thời gian hợp lệ."},
        TimedCase{"no_rows_before_reference_count", "[]", kInf, R"([{"id":"1"}])",
                  "LRC không có mốc thời gian hợp lệ."},
        TimedCase{"reference_count_differs", R"([{"time":1}])", kInf, "[]", "Số dòng lời đã thay đổi."},
        TimedCase{"first_time_zero_and_time_equal_to_duration", R"([{"time":0},{"time":10}])", 10, nullptr, ""},
        TimedCase{"equal_times_pass", R"([{"time":2},{"time":2}])", 10, nullptr, ""},
        TimedCase{"integer_and_fraction_times", R"([{"time":1},{"time":1.5}])", 10, nullptr, ""},
        TimedCase{"unknown_duration_limits_nothing", R"([{"time":0.5},{"time":1e9}])", kInf, nullptr, ""},
        TimedCase{"negative_first_time", R"([{"time":-0.001}])", kInf, nullptr, row_message(1)},
        TimedCase{"after_duration", R"([{"time":1},{"time":10.5}])", 10, nullptr, row_message(2)},
        TimedCase{"backwards", R"([{"time":1},{"time":3},{"time":2.999}])", kInf, nullptr, row_message(3)},
        TimedCase{"null_time", R"([{"time":1},{"time":null}])", kInf, nullptr, row_message(2)},
        TimedCase{"missing_time", R"([{"text":"a"}])", kInf, nullptr, row_message(1)},
        TimedCase{"text_time", R"([{"time":"1"}])", kInf, nullptr, row_message(1)},
        TimedCase{"row_not_object", R"([{"time":1},5])", kInf, nullptr, row_message(2)},
        TimedCase{"matches_reference", R"([{"id":"1","text":"a","time":1},{"id":"2","text":"b","time":2}])", kInf,
                  R"([{"id":"1","text":"a","time":null},{"id":"2","text":"b","time":null}])", ""},
        TimedCase{"reference_text_differs", R"([{"id":"1","text":"a","time":1},{"id":"2","text":"B","time":2}])", kInf,
                  R"([{"id":"1","text":"a"},{"id":"2","text":"b"}])", "Phải giữ nguyên lời và thứ tự."},
        TimedCase{"reference_id_differs_in_kind", R"([{"id":1,"text":"a","time":1}])", kInf,
                  R"([{"id":"1","text":"a"}])", "Phải giữ nguyên lời và thứ tự."},
        TimedCase{"reference_missing_text_equals_null", R"([{"id":"1","time":1}])", kInf,
                  R"([{"id":"1","text":null}])", ""},
        // Within a row the time is checked before the text.
        TimedCase{"time_checked_before_text", R"([{"id":"1","text":"x","time":-1}])", kInf,
                  R"([{"id":"1","text":"a"}])", row_message(1)},
        // A later row's bad time does not hide an earlier row's text.
        TimedCase{"earlier_text_before_later_time", R"([{"id":"1","text":"x","time":1},{"id":"2","text":"b"}])",
                  kInf, R"([{"id":"1","text":"a"},{"id":"2","text":"b"}])", "Phải giữ nguyên lời và thứ tự."}),
    [](const auto& info) { return std::string(info.param.name); });

// 5000 rows pass and 5001 fail with the same message as an empty list. The 4000-row reference
// shows the row limit is checked before the count comparison.
TEST(ValidateTimedRows, RowLimitIs5000) {
    JsonList rows(5000, Json{{"time", 1}});
    EXPECT_OK(validate_timed_rows(rows, kInf, nullptr));
    rows.push_back(Json{{"time", 1}});
    EXPECT_EQ(error_of(validate_timed_rows(rows, kInf, nullptr)), "LRC không có mốc thời gian hợp lệ.");
    // The limit comes before the reference count.
    const JsonList reference(4000, Json::object());
    EXPECT_EQ(error_of(validate_timed_rows(rows, kInf, &reference)), "LRC không có mốc thời gian hợp lệ.");
}

// Infinity fails even when the duration is infinite, so the check is more than a comparison with
// the duration, and NaN fails too.
TEST(ValidateTimedRows, NonFiniteTimesAreRefused) {
    // JSON text never holds these, but callers build rows in memory.
    const JsonList inf{Json{{"time", kInf}}};
    EXPECT_EQ(error_of(validate_timed_rows(inf, kInf, nullptr)), row_message(1));
    const JsonList nan{Json{{"time", std::numeric_limits<double>::quiet_NaN()}}};
    EXPECT_EQ(error_of(validate_timed_rows(nan, kInf, nullptr)), row_message(1));
}

// ---------------------------------------------------------------- validate_review_cues

struct ReviewCase {
    const char* name;
    const char* cues;
    double duration;
    bool approving;
    std::string expected;  // empty: success
    friend void PrintTo(const ReviewCase& c, std::ostream* os) { *os << c.name; }
};

class ValidateReviewCuesTest : public ::testing::TestWithParam<ReviewCase> {};

// Rows "1" a, "2" b, "3" c; each case writes all three cues.
TEST_P(ValidateReviewCuesTest, ChecksAgainstThreeRows) {
    const auto& c = GetParam();
    // plain_rows(3) supplies the lyric rows; per the comment above, their ids are "1" to "3" and
    // their texts a to c.
    const auto status = validate_review_cues(list(c.cues), plain_rows(3), c.duration, c.approving);
    if (c.expected.empty()) {
        EXPECT_OK(status);
    } else {
        EXPECT_EQ(error_of(status), c.expected);
    }
}

// Builds a cue's JSON text by joining string literals at compile time, so id, text and members
// must all be literals. For example, P("1", "a", "0") gives
// {"id":"1","text":"a","state":"present","time":0}.
#define CUE(id, text, members) R"({"id":")" id R"(","text":")" text R"(",)" members "}"
// The time is pasted in unquoted, so "null" gives a null time and "\"2\"" a text time.
#define P(id, text, time) CUE(id, text, R"("state":"present","time":)" time)
// An absent cue with a null time, which passes every check, with or without approval.
#define A(id, text) CUE(id, text, R"("state":"absent","time":null)")
// A pending cue with a null time, which passes unless the cues are being approved.
#define Q(id, text) CUE(id, text, R"("state":"pending","time":null)")
// Three cues of which only the first or the second is of interest.
#define FIRST(cue) "[" cue "," A("2", "b") "," A("3", "c") "]"
// The first and third cues are absent and valid, so only the second cue can produce the failure.
#define SECOND(cue) "[" A("1", "a") "," cue "," A("3", "c") "]"

// Cue counts are compared first. Then, cue by cue, id and text must match the row, the id as text
// and the cue as an object, before the state is read. The state must be exactly "present",
// "absent" or "pending". Present cues need a finite time from 0 to the duration that is not below
// the previous present cue's time; other cues are skipped, so 5, absent, 4 fails at row 3. Absent
// and pending cues need a time key holding null. Approval refuses pending cues by row number, and
// without approval a pending cue cannot carry reviewed exactly true.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateReviewCuesTest,
    ::testing::Values(
        ReviewCase{"all_present", "[" P("1", "a", "0") "," P("2", "b", "1.5") "," P("3", "c", "10") "]", 10, true, ""},
        ReviewCase{"equal_times", "[" P("1", "a", "2") "," P("2", "b", "2") "," P("3", "c", "2") "]", 10, true, ""},
        ReviewCase{"absent_and_pending_not_ordered", "[" P("1", "a", "5") "," Q("2", "b") "," P("3", "c", "6") "]", 10,
                   false, ""},
        ReviewCase{"earlier_present_after_absent_fails_with_own_row",
                   "[" P("1", "a", "5") "," A("2", "b") "," P("3", "c", "4") "]", 10, false, row_message(3)},
        ReviewCase{"negative_time", FIRST(P("1", "a", "-0.5")), 10, false, row_message(1)},
        ReviewCase{"after_duration", SECOND(P("2", "b", "10.01")), 10, false, row_message(2)},
        ReviewCase{"unknown_duration", SECOND(P("2", "b", "99999")), kInf, false, ""},
        ReviewCase{"present_null_time", FIRST(P("1", "a", "null")), 10, false, row_message(1)},
        ReviewCase{"present_text_time", SECOND(P("2", "b", "\"2\"")), 10, false, row_message(2)},
        ReviewCase{"present_missing_time", FIRST(CUE("1", "a", R"("state":"present")")), 10, false, row_message(1)},
        ReviewCase{"id_differs", SECOND(P("3", "b", "2")), 10, false, "Phải giữ nguyên lời và thứ tự."},
        ReviewCase{"id_integer_is_not_text", FIRST(R"({"id":1,"text":"a","state":"absent","time":null})"), 10, false,
                   "Phải giữ nguyên lời và thứ tự."},
        ReviewCase{"text_differs", SECOND(P("2", "b ", "2")), 10, false, "Phải giữ nguyên lời và thứ tự."},
        ReviewCase{"missing_text", FIRST(R"({"id":"1","state":"absent","time":null})"), 10, false,
                   "Phải giữ nguyên lời và thứ tự."},
        ReviewCase{"cue_not_object", FIRST("7"), 10, false, "Phải giữ nguyên lời và thứ tự."},
        // Id and text are checked before the state and the time.
        ReviewCase{"text_before_state", FIRST(CUE("1", "x", R"("state":"foo")")), 10, false,
                   "Phải giữ nguyên lời và thứ tự."},
        ReviewCase{"unknown_state", FIRST(CUE("1", "a", R"("state":"foo","time":1)")), 10, false,
                   "Trạng thái dòng không hợp lệ."},
        ReviewCase{"missing_state", FIRST(CUE("1", "a", R"("time":1)")), 10, false, "Trạng thái dòng không hợp lệ."},
        ReviewCase{"state_case_matters", FIRST(CUE("1", "a", R"("state":"Present","time":1)")), 10, false,
                   "Trạng thái dòng không hợp lệ."},
        ReviewCase{"non_text_state", FIRST(CUE("1", "a", R"("state":1,"time":1)")), 10, false,
                   "Trạng thái dòng không hợp lệ."},
        // The first failing row decides.
        ReviewCase{"first_failure_wins", "[" CUE("1", "a", R"("state":"x")") "," P("2", "b", "-1") "," A("3", "c") "]",
                   10, false, "Trạng thái dòng không hợp lệ."},
        ReviewCase{"absent_with_time", FIRST(CUE("1", "a", R"("state":"absent","time":3)")), 10, false,
                   "Dòng vắng hoặc chưa rõ phải để trống mốc."},
        ReviewCase{"absent_without_time_key", FIRST(CUE("1", "a", R"("state":"absent")")), 10, false,
                   "Dòng vắng hoặc chưa rõ phải để trống mốc."},
        ReviewCase{"pending_without_time_key", SECOND(CUE("2", "b", R"("state":"pending")")), 10, false,
                   "Dòng vắng hoặc chưa rõ phải để trống mốc."},
        ReviewCase{"pending_without_time_key_while_approving", SECOND(CUE("2", "b", R"("state":"pending")")), 10, true,
                   "Dòng vắng hoặc chưa rõ phải để trống mốc."},
        ReviewCase{"pending_with_null_time_passes", SECOND(Q("2", "b")), 10, false, ""},
        ReviewCase{"pending_while_approving", SECOND(Q("2", "b")), 10, true, "Dòng 2 chưa xác định."},
        ReviewCase{"absent_while_approving", SECOND(A("2", "b")), 10, true, ""},
        ReviewCase{"locked_absent_passes", FIRST(CUE("1", "a", R"("state":"absent","time":null,"reviewed":true)")), 10,
                   true, ""},
        ReviewCase{"locked_pending_fails_without_approving",
                   SECOND(CUE("2", "b", R"("state":"pending","time":null,"reviewed":true)")), 10, false,
                   "Dòng chưa rõ không thể khóa."},
        ReviewCase{"locked_pending_while_approving_names_the_row",
                   SECOND(CUE("2", "b", R"("state":"pending","time":null,"reviewed":true)")), 10, true,
                   "Dòng 2 chưa xác định."},
        ReviewCase{"pending_reviewed_text_is_not_locked",
                   SECOND(CUE("2", "b", R"("state":"pending","time":null,"reviewed":"true")")), 10, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

#undef CUE
#undef P
#undef A
#undef Q
#undef FIRST
#undef SECOND

// Two empty lists pass even while approving. A count mismatch is reported before the cues are
// read, so the non-object cues 5 and 6 never produce their own message.
TEST(ValidateReviewCues, CountsFirst) {
    EXPECT_OK(validate_review_cues({}, {}, 10, true));
    EXPECT_EQ(error_of(validate_review_cues({}, plain_rows(1), 10, false)), "Số dòng lời đã thay đổi.");
    // Counts are compared before any cue is looked at.
    EXPECT_EQ(error_of(validate_review_cues(list(R"([5,6])"), plain_rows(1), 10, false)), "Số dòng lời đã thay đổi.");
}

// plain_rows gives a matching cue, so only the infinite time can fail, and it does despite the
// unknown duration.
TEST(ValidateReviewCues, NonFiniteTimeIsRefusedEvenWithUnknownDuration) {
    JsonList cues = plain_rows(1);
    cues[0]["state"] = "present";
    cues[0]["time"] = kInf;
    EXPECT_EQ(error_of(validate_review_cues(cues, plain_rows(1), kInf, false)), row_message(1));
}

// ---------------------------------------------------------------- track predicates

struct BusyCase {
    const char* track;
    bool busy;
    friend void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.track; }
};

class TrackBusyTest : public ::testing::TestWithParam<BusyCase> {};

// Busy only for the exact words queued, downloading and aligning. A different case, a trailing
// space, a non-text status, a missing status or a non-object track all count as not busy.
TEST_P(TrackBusyTest, ExactStatusWords) {
    EXPECT_EQ(track_busy(doc(GetParam().track)), GetParam().busy) << GetParam().track;
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackBusyTest,
                         ::testing::Values(BusyCase{R"({"status":"queued"})", true},
                                           BusyCase{R"({"status":"downloading"})", true},
                                           BusyCase{R"({"status":"aligning"})", true},
                                           BusyCase{R"({"status":"Queued"})", false},
                                           BusyCase{R"({"status":"queued "})", false},
                                           BusyCase{R"({"status":"done"})", false},
                                           BusyCase{R"({"status":1})", false}, BusyCase{R"({})", false},
                                           BusyCase{R"(["queued"])", false}));

struct DurationCase {
    const char* track;
    double seconds;
    friend void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.track; }
};

class TrackDurationTest : public ::testing::TestWithParam<DurationCase> {};

// A positive number, or text that parses whole as one ("1e2" gives 100), is the duration. Zero,
// negative values, partly numeric text such as "12s", "nan", booleans, null, a missing key and a
// non-object track all give kInf.
TEST_P(TrackDurationTest, PositiveOrInfinity) {
    EXPECT_EQ(track_duration(doc(GetParam().track)), GetParam().seconds) << GetParam().track;
}

INSTANTIATE_TEST_SUITE_P(Cases, TrackDurationTest,
                         ::testing::Values(DurationCase{R"({"duration":12.5})", 12.5},
                                           DurationCase{R"({"duration":200})", 200},
                                           DurationCase{R"({"duration":"12.5"})", 12.5},
                                           DurationCase{R"({"duration":"1e2"})", 100},
                                           DurationCase{R"({"duration":0})", kInf},
                                           DurationCase{R"({"duration":-3})", kInf},
                                           DurationCase{R"({"duration":"-3"})", kInf},
                                           DurationCase{R"({"duration":"abc"})", kInf},
                                           DurationCase{R"({"duration":"12s"})", kInf},
                                           // A text reading as NaN is unknown, never a NaN limit.
                                           DurationCase{R"({"duration":"nan"})", kInf},
                                           DurationCase{R"({"duration":true})", kInf},
                                           DurationCase{R"({"duration":null})", kInf}, DurationCase{R"({})", kInf},
                                           DurationCase{R"([12])", kInf}));

// Kept are object cues with a numeric time whose state is missing, empty, not text or exactly
// "present", the same rule that makes normalise_cues choose "present". Absent, pending and unknown
// states are dropped, as are null, text and missing times and the bare number 3. The kept cues are
// returned unchanged, with no state or reviewed added (cue 2 has neither) and extra members kept.
TEST(TimedPresentCues, KeepsTimedCuesThatCountAsPresent) {
    const Json track = doc(R"({"cues":[
        {"id":"1","state":"present","time":1},
        {"id":"2","time":2},
        {"id":"3","state":"","time":3},
        {"id":"4","state":5,"time":4},
        {"id":"5","state":"absent","time":5},
        {"id":"6","state":"pending","time":6},
        {"id":"7","state":"foo","time":7},
        {"id":"8","state":"present","time":null},
        {"id":"9","state":"present","time":"9"},
        {"id":"10","state":"present"},
        3,
        {"id":"11","state":"present","time":11,"reviewed":true,"extra":[1]}
    ]})");
    EXPECT_JSON(timed_present_cues(track), doc(R"([
        {"id":"1","state":"present","time":1},
        {"id":"2","time":2},
        {"id":"3","state":"","time":3},
        {"id":"4","state":5,"time":4},
        {"extra":[1],"id":"11","reviewed":true,"state":"present","time":11}
    ])"));
    // Cues that are not an array, or no cues at all, give an empty list rather than an error.
    EXPECT_TRUE(timed_present_cues(doc(R"({"cues":{"time":1}})")).empty());
    EXPECT_TRUE(timed_present_cues(doc(R"({})")).empty());
}

struct TrackCase {
    const char* name;
    const char* track;
    bool draft_complete;
    bool playable;
    friend void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }
};

class TrackPredicatesTest : public ::testing::TestWithParam<TrackCase> {};

// Both predicates are read from the same track, so each row of the table fixes how they differ.
TEST_P(TrackPredicatesTest, DraftCompleteAndPlayable) {
    const auto& c = GetParam();
    const Json track = doc(c.track);
    EXPECT_EQ(draft_complete(track), c.draft_complete);
    EXPECT_EQ(track_playable(track), c.playable);
}

// Lyric rows a and b with media; the members of track and cues as each case
// writes them.
#define TRACK(extra, cue1, cue2)                                                               \
    R"({"originalLrc":"a\nb\n","media":"m.mp4",)" extra R"("cues":[{"id":"1","text":"a",)" cue1 \
    R"(},{"id":"2","text":"b",)" cue2 "}]}"
// The # operator turns the bare token into text, so PRESENT(1) writes "time":1 and TIMED(null)
// writes "time":null.
#define PRESENT(t) R"("state":"present","time":)" #t
#define ABSENT R"("state":"absent","time":null)"
#define TIMED(t) R"("time":)" #t
// A one-row track that is already approved and has a valid timed cue, so only the media member,
// given by extra, can differ between the cases.
#define ONE_ROW(extra) R"({"originalLrc":"a",)" extra R"("approved":true,"cues":[{"id":"1","text":"a","time":1}]})"

// draft_complete needs lyric rows parsed from originalLrc that match the cues in count and text.
// Every cue must count as present, with times in order and no later than a usable duration ("2"
// allows time 2). Status and media do not affect it. track_playable needs non-empty text media and
// a status that is not busy, plus either draft_complete or approved exactly true; so one absent
// row with approval plays, and a "failed" status does not block. LRC time stamps in the lyrics
// need not match the cue times.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackPredicatesTest,
    ::testing::Values(
        TrackCase{"all_present", TRACK("", PRESENT(1), PRESENT(2)), true, true},
        TrackCase{"stored_cues_without_state", TRACK("", TIMED(1), TIMED(2)), true, true},
        TrackCase{"empty_state_counts_as_present", TRACK("", R"("state":"","time":1)", TIMED(2)), true, true},
        TrackCase{"one_absent_row", TRACK("", PRESENT(1), ABSENT), false, false},
        TrackCase{"one_absent_row_approved", TRACK(R"("approved":true,)", PRESENT(1), ABSENT), false, true},
        TrackCase{"one_absent_row_approved_but_queued",
                  TRACK(R"("approved":true,"status":"queued",)", PRESENT(1), ABSENT), false, false},
        TrackCase{"complete_but_aligning", TRACK(R"("status":"aligning",)", TIMED(1), TIMED(2)), true, false},
        TrackCase{"complete_after_failed_job", TRACK(R"("status":"failed",)", TIMED(1), TIMED(2)), true, true},
        TrackCase{"pending_row", TRACK("", TIMED(1), R"("state":"pending","time":null)"), false, false},
        TrackCase{"untimed_stored_cue_is_pending", TRACK("", TIMED(1), TIMED(null)), false, false},
        TrackCase{"out_of_order", TRACK("", TIMED(2), TIMED(1)), false, false},
        TrackCase{"beyond_track_duration", TRACK(R"("duration":1.5,)", TIMED(1), TIMED(2)), false, false},
        TrackCase{"within_duration_as_text", TRACK(R"("duration":"2",)", TIMED(1), TIMED(2)), true, true},
        TrackCase{"unreadable_duration_limits_nothing", TRACK(R"("duration":"soon",)", TIMED(1), TIMED(2000)), true,
                  true},
        TrackCase{"cue_text_differs", R"({"originalLrc":"a\nb","media":"m","cues":[
                      {"id":"1","text":"a","time":1},{"id":"2","text":"B","time":2}]})", false, false},
        TrackCase{"cue_count_differs", R"({"originalLrc":"a\nb","media":"m","cues":[{"id":"1","text":"a","time":1}]})",
                  false, false},
        TrackCase{"no_cues", R"({"originalLrc":"a\nb","media":"m"})", false, false},
        TrackCase{"no_cues_approved", R"({"originalLrc":"a\nb","media":"m","approved":true})", false, true},
        TrackCase{"approved_must_be_exactly_true", R"({"originalLrc":"a\nb","media":"m","approved":1})", false, false},
        TrackCase{"unparseable_lyrics", R"({"originalLrc":"  \n","media":"m","cues":[]})", false, false},
        TrackCase{"lyrics_not_text", R"({"originalLrc":["a"],"media":"m","cues":[]})", false, false},
        TrackCase{"lrc_lyrics", R"({"originalLrc":"[00:01.00]a\n[00:02.00]b","media":"m","cues":[
                      {"id":"1","text":"a","time":1.5},{"id":"2","text":"b","time":2.5}]})", true, true},
        TrackCase{"no_media", ONE_ROW(""), true, false},
        TrackCase{"empty_media", ONE_ROW(R"("media":"",)"), true, false},
        TrackCase{"media_not_text", ONE_ROW(R"("media":{"path":"m"},)"), true, false}),
    [](const auto& info) { return std::string(info.param.name); });

#undef TRACK
#undef PRESENT
#undef ABSENT
#undef TIMED
#undef ONE_ROW

// Every reader gives its empty answer for null, an array, a string or a number: false, kInf or an
// empty list, never an error.
TEST(TrackPredicates, NonObjectTrack) {
    for (const char* text : {"null", "[]", "\"a\"", "3"}) {
        const Json track = doc(text);
        EXPECT_FALSE(draft_complete(track)) << text;
        EXPECT_FALSE(track_playable(track)) << text;
        EXPECT_FALSE(track_busy(track)) << text;
        EXPECT_EQ(track_duration(track), kInf) << text;
        EXPECT_TRUE(timed_present_cues(track).empty()) << text;
    }
}

}  // namespace
}  // namespace veldra
