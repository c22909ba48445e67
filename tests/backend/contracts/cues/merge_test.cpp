/*
 * Checks merge_engine_result, which combines a stored track (lyrics in originalLrc plus stored
 * cues) with an aligner result (rows, duration, optional omitted and engine) and returns
 * proposal_cues and final_cues. The failure tables compare the returned message with the expected
 * text. Many cases pack several faults into one input so that the message shows which check runs
 * first. EngineCueTest gives each expected cue as a patch over a plain pending cue: the proposal
 * is what the engine said, and the final cue is the proposal after locked cues and the order pass.
 * The plain tests that follow trace how locked cues (stored reviewed true, or every cue on an
 * approved track) bound unlocked engine marks.
 */
#include "backend/contracts/merge.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "backend/contracts/cues.hpp"
#include "cue_fixtures.hpp"
#include "support/result_checks.hpp"

namespace veldra {
namespace {

using test::doc;
using test::error_of;

// Engine rows for the lyrics "a\nb\nc": row n with its index and text, plus
// the members written after it.
#define R0(extra) R"({"index":0,"text":"a")" extra "}"
// The extra text is spliced in raw, so it must start with a comma: R1(R"(,"state":"absent")")
// gives {"index":1,"text":"b","state":"absent"}.
#define R1(extra) R"({"index":1,"text":"b")" extra "}"
#define R2(extra) R"({"index":2,"text":"c")" extra "}"
// The three rows that match kTrack's lyrics exactly, in order, with no state or time, so by
// themselves they pass every row check.
#define ROWS3 "[" R0("") "," R1("") "," R2("") "]"

// No stored cues, so nothing is locked and any failure or demotion comes from the result alone.
constexpr const char* kTrack = R"({"originalLrc":"a\nb\nc","cues":[]})";
// Row 2 locked and present at 20 s; rows 1 and 3 unlocked.
constexpr const char* kLockedTrack = R"({"originalLrc":"a\nb\nc","cues":[
    {"id":"1","text":"a","state":"pending","time":null,"reviewed":false},
    {"id":"2","text":"b","state":"present","time":20,"reviewed":true},
    {"id":"3","text":"c","state":"pending","time":null}]})";

// ---------------------------------------------------------------- failures

struct MergeFailure {
    // Used by PrintTo and, through the name generator of each suite, as the test's name suffix, so
    // names must be unique within a suite.
    const char* name;
    const char* track;
    const char* result;
    // A std::string rather than a literal so that absent_with_time can build the row-specific
    // message.
    std::string expected;
    // Printing only the name keeps gtest from dumping the struct's pointers when a case fails.
    friend void PrintTo(const MergeFailure& c, std::ostream* os) { *os << c.name; }
};

class MergeFailureTest : public ::testing::TestWithParam<MergeFailure> {};

// Each case expects a failure, and error_of extracts its message. When an input holds more than
// one fault, the expected text pins down which check fires first.
TEST_P(MergeFailureTest, ReturnsTheFirstFailure) {
    const auto& c = GetParam();
    EXPECT_EQ(error_of(merge_engine_result(doc(c.track), doc(c.result))), c.expected);
}

// Builds the message for a row that is both absent and timed, using the 1-based row number. Result
// row index 1 gives absent_with_time(2), and omitted index 2 gives absent_with_time(3).
std::string absent_with_time(int row) {
    return "Bộ căn vừa đánh dấu câu vắng vừa gán giờ ở dòng " + std::to_string(row) + ". Mốc đã duyệt được giữ lại.";
}

// The lyrics are checked before the result is read: in empty_lyrics the result is "null", yet the
// lyrics message comes back. An empty, missing or non-text originalLrc all give the same message.
// The word-timing and bad-time-tag messages from the LRC reading pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Lyrics, MergeFailureTest,
    ::testing::Values(
        // The lyrics come first and their message passes through unchanged.
        MergeFailure{"empty_lyrics", R"({"originalLrc":"","cues":[]})", "null", "Chưa có lời bài hát hợp lệ."},
        MergeFailure{"missing_lyrics", R"({"cues":[]})", R"({"rows":[],"duration":1})", "Chưa có lời bài hát hợp lệ."},
        MergeFailure{"lyrics_not_text", R"({"originalLrc":5})", "null", "Chưa có lời bài hát hợp lệ."},
        MergeFailure{"word_tags", R"({"originalLrc":"[00:01.00]a <00:01.50>b"})", "null",
                     "Nhập lời hoặc LRC từng dòng; chưa hỗ trợ mốc từng từ."},
        MergeFailure{"bad_time_tag", R"({"originalLrc":"[00:61.00]a"})", "null", "Mốc LRC không hợp lệ."}),
    [](const auto& info) { return std::string(info.param.name); });

// The shape checks run in this order: rows must be an array inside an object result; duration must
// be a non-negative number (null, text and -0.5 are refused); the row count must equal the number
// of lyric lines; omitted is read last. rows_before_duration (rows null, no duration) gives the
// rows message. duration_before_row_count (empty rows, no duration) gives the duration message.
// row_count_before_omitted (empty rows, bad omitted) gives the rows message again.
INSTANTIATE_TEST_SUITE_P(
    ResultShape, MergeFailureTest,
    ::testing::Values(
        MergeFailure{"result_not_object", kTrack, "[" ROWS3 "]", "Kết quả tham chiếu thiếu dòng."},
        MergeFailure{"rows_missing", kTrack, R"({"duration":10})", "Kết quả tham chiếu thiếu dòng."},
        MergeFailure{"rows_not_array", kTrack, R"({"rows":{"0":{}},"duration":10})", "Kết quả tham chiếu thiếu dòng."},
        MergeFailure{"rows_before_duration", kTrack, R"({"rows":null})", "Kết quả tham chiếu thiếu dòng."},
        MergeFailure{"duration_missing", kTrack, R"({"rows":)" ROWS3 "}", "Kết quả tham chiếu thiếu thời lượng."},
        MergeFailure{"duration_null", kTrack, R"({"rows":)" ROWS3 R"(,"duration":null})",
                     "Kết quả tham chiếu thiếu thời lượng."},
        MergeFailure{"duration_text", kTrack, R"({"rows":)" ROWS3 R"(,"duration":"10"})",
                     "Kết quả tham chiếu thiếu thời lượng."},
        MergeFailure{"duration_negative", kTrack, R"({"rows":)" ROWS3 R"(,"duration":-0.5})",
                     "Kết quả tham chiếu thiếu thời lượng."},
        MergeFailure{"too_few_rows", kTrack, R"({"rows":[)" R0("") "," R1("") R"(],"duration":10})",
                     "Kết quả tham chiếu thiếu dòng."},
        MergeFailure{"too_many_rows", kTrack, R"({"rows":[)" R0("") "," R1("") "," R2("") R"(,{}],"duration":10})",
                     "Kết quả tham chiếu thiếu dòng."},
        MergeFailure{"duration_before_row_count", kTrack, R"({"rows":[]})", "Kết quả tham chiếu thiếu thời lượng."},
        MergeFailure{"row_count_before_omitted", kTrack, R"({"rows":[],"duration":1,"omitted":"x"})",
                     "Kết quả tham chiếu thiếu dòng."}),
    [](const auto& info) { return std::string(info.param.name); });

// A valid three-row result with duration 10, plus a raw omitted value, so only omitted can fail.
#define WITH_OMITTED(list) R"({"rows":)" ROWS3 R"(,"duration":10,"omitted":)" list "}"

// Two messages are expected: one when omitted is present but not an array, and one for a bad
// element. An element must be a non-negative integer written without a fraction or exponent, or an
// object whose index is such an integer, and it must be below the row count: 3 is refused for
// three rows. null inside the list is refused, unlike omitted:null as a whole. before_rows uses
// empty-object rows that would fail the row check, yet the omitted message wins.
INSTANTIATE_TEST_SUITE_P(
    Omitted, MergeFailureTest,
    ::testing::Values(
        MergeFailure{"not_array_text", kTrack, WITH_OMITTED(R"("2")"), "Danh sách câu vắng của bộ căn không hợp lệ."},
        MergeFailure{"not_array_object", kTrack, WITH_OMITTED(R"({"index":2})"),
                     "Danh sách câu vắng của bộ căn không hợp lệ."},
        MergeFailure{"not_array_number", kTrack, WITH_OMITTED("2"), "Danh sách câu vắng của bộ căn không hợp lệ."},
        MergeFailure{"fraction", kTrack, WITH_OMITTED("[2.0]"), "Danh sách câu vắng không hợp lệ."},
        MergeFailure{"exponent", kTrack, WITH_OMITTED("[2e0]"), "Danh sách câu vắng không hợp lệ."},
        MergeFailure{"negative", kTrack, WITH_OMITTED("[-1]"), "Danh sách câu vắng không hợp lệ."},
        MergeFailure{"text", kTrack, WITH_OMITTED(R"(["2"])"), "Danh sách câu vắng không hợp lệ."},
        MergeFailure{"equal_to_row_count", kTrack, WITH_OMITTED("[3]"), "Danh sách câu vắng không hợp lệ."},
        MergeFailure{"huge", kTrack, WITH_OMITTED("[18446744073709551615]"), "Danh sách câu vắng không hợp lệ."},
        MergeFailure{"null_element", kTrack, WITH_OMITTED("[0,null]"), "Danh sách câu vắng không hợp lệ."},
        MergeFailure{"boolean_element", kTrack, WITH_OMITTED("[true]"), "Danh sách câu vắng không hợp lệ."},
        MergeFailure{"nested_array", kTrack, WITH_OMITTED("[[1]]"), "Danh sách câu vắng không hợp lệ."},
        MergeFailure{"object_index_fraction", kTrack, WITH_OMITTED(R"([{"index":2.0}])"),
                     "Danh sách câu vắng không hợp lệ."},
        MergeFailure{"object_index_out_of_range", kTrack, WITH_OMITTED(R"([{"index":3}])"),
                     "Danh sách câu vắng không hợp lệ."},
        MergeFailure{"object_without_index", kTrack, WITH_OMITTED(R"([{"row":1}])"),
                     "Danh sách câu vắng không hợp lệ."},
        // The omitted list is read before any row.
        MergeFailure{"before_rows", kTrack, R"({"rows":[{},{},{}],"duration":10,"omitted":[9]})",
                     "Danh sách câu vắng không hợp lệ."}),
    [](const auto& info) { return std::string(info.param.name); });

#undef WITH_OMITTED

// Alters only row index 1. Duration is written before rows, and the row checks are still reached,
// so the reader does not depend on member order in the JSON text.
#define WITH_ROW1(extra) R"({"duration":10,"rows":[)" R0("") "," R1(extra) "," R2("") "]}"
#define WITH_ROWS(r0, r1, r2) R"({"duration":10,"rows":[)" r0 "," r1 "," r2 "]}"

// A row's index must be the integer equal to its position: 1.0, "1", -1 and a missing index fail,
// while -0 passes as 0. Text must equal the lyric line exactly, with no trimming or case folding.
// state, when not null, must be an exact lower-case known word. proposed_time must be a number. An
// absent row with any time, even 0, fails, and so does an omitted row with a time. A reviewed:true
// or human_reviewed tier claim fails unless the stored cue at that position is locked: in
// claim_on_stored_unlocked_cue, stored cue 1 is not reviewed, and in claim_beyond_stored_cues, row
// 1 has no stored cue at all.
INSTANTIATE_TEST_SUITE_P(
    Rows, MergeFailureTest,
    ::testing::Values(
        MergeFailure{"index_wrong", kTrack, WITH_ROWS(R0(""), R"({"index":2,"text":"b"})", R2("")),
                     "Kết quả tham chiếu khác lời hoặc thứ tự."},
        MergeFailure{"index_fraction", kTrack, WITH_ROWS(R0(""), R"({"index":1.0,"text":"b"})", R2("")),
                     "Kết quả tham chiếu khác lời hoặc thứ tự."},
        MergeFailure{"index_text", kTrack, WITH_ROWS(R0(""), R"({"index":"1","text":"b"})", R2("")),
                     "Kết quả tham chiếu khác lời hoặc thứ tự."},
        MergeFailure{"index_missing", kTrack, WITH_ROWS(R0(""), R"({"text":"b"})", R2("")),
                     "Kết quả tham chiếu khác lời hoặc thứ tự."},
        // -0 is the integer 0; -1 is no index.
        MergeFailure{"index_negative", kTrack,
                     WITH_ROWS(R"({"index":-0,"text":"a"})", R"({"index":-1,"text":"b"})", R2("")),
                     "Kết quả tham chiếu khác lời hoặc thứ tự."},
        MergeFailure{"text_differs", kTrack, WITH_ROWS(R0(""), R"({"index":1,"text":"B"})", R2("")),
                     "Kết quả tham chiếu khác lời hoặc thứ tự."},
        MergeFailure{"text_trailing_blank", kTrack, WITH_ROWS(R0(""), R"({"index":1,"text":"b "})", R2("")),
                     "Kết quả tham chiếu khác lời hoặc thứ tự."},
        MergeFailure{"text_missing", kTrack, WITH_ROWS(R0(""), R"({"index":1})", R2("")),
                     "Kết quả tham chiếu khác lời hoặc thứ tự."},
        MergeFailure{"row_not_object", kTrack, WITH_ROWS(R0(""), "1", R2("")),
                     "Kết quả tham chiếu khác lời hoặc thứ tự."},
        MergeFailure{"rows_swapped", kTrack, WITH_ROWS(R0(""), R2(""), R1("")),
                     "Kết quả tham chiếu khác lời hoặc thứ tự."},
        MergeFailure{"state_unknown", kTrack, WITH_ROW1(R"(,"state":"done")"), "Bộ căn trả trạng thái không hợp lệ."},
        MergeFailure{"state_capital", kTrack, WITH_ROW1(R"(,"state":"Absent")"), "Bộ căn trả trạng thái không hợp lệ."},
        MergeFailure{"state_empty", kTrack, WITH_ROW1(R"(,"state":"")"), "Bộ căn trả trạng thái không hợp lệ."},
        MergeFailure{"state_number", kTrack, WITH_ROW1(R"(,"state":1)"), "Bộ căn trả trạng thái không hợp lệ."},
        MergeFailure{"state_false", kTrack, WITH_ROW1(R"(,"state":false)"), "Bộ căn trả trạng thái không hợp lệ."},
        MergeFailure{"time_text", kTrack, WITH_ROW1(R"(,"proposed_time":"1.5")"), "Bộ căn trả mốc không hợp lệ."},
        MergeFailure{"time_boolean", kTrack, WITH_ROW1(R"(,"proposed_time":true)"), "Bộ căn trả mốc không hợp lệ."},
        MergeFailure{"time_array", kTrack, WITH_ROW1(R"(,"proposed_time":[1])"), "Bộ căn trả mốc không hợp lệ."},
        MergeFailure{"absent_with_time", kTrack, WITH_ROW1(R"(,"state":"absent","proposed_time":1)"),
                     absent_with_time(2)},
        MergeFailure{"absent_with_time_zero", kTrack, WITH_ROW1(R"(,"state":"absent","proposed_time":0)"),
                     absent_with_time(2)},
        MergeFailure{"omitted_with_time", kTrack,
                     R"({"duration":10,"omitted":[{"index":2}],"rows":[)" R0("") "," R1("") ","
                         R2(R"(,"state":"present","proposed_time":3)") "]}",
                     absent_with_time(3)},
        MergeFailure{"reviewed_claim_unlocked", kTrack, WITH_ROW1(R"(,"reviewed":true)"),
                     "Bộ căn gán nhãn đã duyệt cho dòng chưa được bạn duyệt."},
        MergeFailure{"human_tier_claim_unlocked", kTrack, WITH_ROW1(R"(,"timing_tier":"human_reviewed")"),
                     "Bộ căn gán nhãn đã duyệt cho dòng chưa được bạn duyệt."},
        MergeFailure{"claim_on_stored_unlocked_cue", kLockedTrack,
                     R"({"duration":30,"rows":[)" R0(R"(,"reviewed":true)") "," R1("") "," R2("") "]}",
                     "Bộ căn gán nhãn đã duyệt cho dòng chưa được bạn duyệt."},
        MergeFailure{"claim_beyond_stored_cues", R"({"originalLrc":"a\nb\nc","cues":[
                         {"id":"1","text":"a","state":"absent","time":null,"reviewed":true}]})",
                     WITH_ROW1(R"(,"reviewed":true)"), "Bộ căn gán nhãn đã duyệt cho dòng chưa được bạn duyệt."},
        // Checks inside a row run in order: index and text, state, time,
        // absent with time, review claim.
        MergeFailure{"text_before_state", kTrack, WITH_ROWS(R0(""), R"({"index":1,"text":"x","state":"?"})", R2("")),
                     "Kết quả tham chiếu khác lời hoặc thứ tự."},
        MergeFailure{"state_before_time", kTrack, WITH_ROW1(R"(,"state":"?","proposed_time":"?")"),
                     "Bộ căn trả trạng thái không hợp lệ."},
        MergeFailure{"time_before_absent", kTrack, WITH_ROW1(R"(,"state":"absent","proposed_time":"1")"),
                     "Bộ căn trả mốc không hợp lệ."},
        MergeFailure{"absent_before_claim", kTrack, WITH_ROW1(R"(,"state":"absent","proposed_time":1,"reviewed":true)"),
                     absent_with_time(2)},
        // Rows are checked one after another: an earlier row's fault wins.
        MergeFailure{"earlier_row_first", kTrack, WITH_ROWS(R0(R"(,"reviewed":true)"), R"({"index":7})", R2("")),
                     "Bộ căn gán nhãn đã duyệt cho dòng chưa được bạn duyệt."}),
    [](const auto& info) { return std::string(info.param.name); });

// kLockedTrack's locked cue sits at 20 s, so duration 19.99 puts it outside the audio and the
// merge fails. Two locked present cues at 30 then 20 are out of order, and a locked present cue
// whose time is text fails the same way. The remaining cases reach the final check with messages
// of its own. On an approved track every cue counts as locked, so a cue with no state is refused.
// A locked cue whose text differs from its lyric line is refused, as is one with an unknown state,
// and so is a locked absent cue with no time key.
INSTANTIATE_TEST_SUITE_P(
    LockedCues, MergeFailureTest,
    ::testing::Values(
        MergeFailure{"locked_beyond_duration", kLockedTrack, R"({"duration":19.99,"rows":)" ROWS3 "}",
                     "Mốc đã duyệt không phù hợp audio này."},
        MergeFailure{"locked_out_of_order", R"({"originalLrc":"a\nb\nc","cues":[
                         {"id":"1","text":"a","state":"present","time":30,"reviewed":true},
                         {"id":"2","text":"b","state":"present","time":20,"reviewed":true},
                         {"id":"3","text":"c","state":"pending","time":null}]})",
                     R"({"duration":60,"rows":)" ROWS3 "}", "Mốc đã duyệt không phù hợp audio này."},
        MergeFailure{"locked_present_without_number", R"({"originalLrc":"a\nb\nc","cues":[
                         {"id":"1","text":"a","state":"present","time":"20","reviewed":true}]})",
                     R"({"duration":60,"rows":)" ROWS3 "}", "Mốc đã duyệt không phù hợp audio này."},
        // The final check refuses locked cues the order pass does not look at.
        MergeFailure{"approved_track_with_pending_cue", R"({"originalLrc":"a\nb\nc","approved":true,"cues":[
                         {"id":"1","text":"a","state":"present","time":1},
                         {"id":"2","text":"b","time":null},
                         {"id":"3","text":"c","state":"absent","time":null}]})",
                     R"({"duration":60,"rows":)" ROWS3 "}", "Dòng chưa rõ không thể khóa."},
        MergeFailure{"locked_cue_with_old_text", R"({"originalLrc":"a\nb\nc","cues":[
                         {"id":"1","text":"old","state":"absent","time":null,"reviewed":true}]})",
                     R"({"duration":60,"rows":)" ROWS3 "}", "Phải giữ nguyên lời và thứ tự."},
        MergeFailure{"locked_unknown_state", R"({"originalLrc":"a\nb\nc","cues":[
                         {"id":"1","text":"a","state":"skip","time":null,"reviewed":true}]})",
                     R"({"duration":60,"rows":)" ROWS3 "}", "Trạng thái dòng không hợp lệ."},
        MergeFailure{"locked_absent_without_time_key", R"({"originalLrc":"a\nb\nc","cues":[
                         {"id":"1","text":"a","state":"absent","reviewed":true}]})",
                     R"({"duration":60,"rows":)" ROWS3 "}", "Dòng vắng hoặc chưa rõ phải để trống mốc."}),
    [](const auto& info) { return std::string(info.param.name); });

#undef WITH_ROW1
#undef WITH_ROWS

// ---------------------------------------------------------------- one engine row

struct CueCase {
    const char* name;
    const char* row;       // members of engine row 0 after "index" and "text"
    const char* result;    // members of the result after "rows"
    const char* proposal;  // members over the plain pending cue
    const char* final;     // members over the proposal cue; nullptr: same as the proposal
    friend void PrintTo(const CueCase& c, std::ostream* os) { *os << c.name; }
};

class EngineCueTest : public ::testing::TestWithParam<CueCase> {};

// One lyric row "a", no stored cues.
TEST_P(EngineCueTest, BuildsTheCue) {
    const auto& c = GetParam();
    const Json track = doc(R"({"originalLrc":"a"})");
    // c.result follows the closing "}]" of rows, so it starts with a comma: ,"duration":100 yields
    // {"rows":[{"index":0,"text":"a"}],"duration":100}.
    const Json result = doc(std::string(R"({"rows":[{"index":0,"text":"a")") + c.row + "}]" + c.result + "}");
    auto merged = merge_engine_result(track, result);
    ASSERT_OK(merged);
    // The cue that every case starts from: id "1" for row 0, engine null, empty reason, reviewed
    // false, pending with a null time and a null timingTier.
    Json proposal = doc(R"({"engine":null,"id":"1","reason":"","reviewed":false,"state":"pending","text":"a",
                            "time":null,"timingTier":null})");
    // Lays the case's proposal members over the plain cue; "{}" leaves it as it is.
    merge_json_object(proposal, doc(c.proposal));
    Json final_cue = proposal;
    // nullptr means the locks and the order pass left the proposal untouched.
    if (c.final) merge_json_object(final_cue, doc(c.final));
    ASSERT_EQ(merged->proposal_cues.size(), 1u);
    ASSERT_EQ(merged->final_cues.size(), 1u);
    EXPECT_JSON(merged->proposal_cues[0], proposal);
    EXPECT_JSON(merged->final_cues[0], final_cue);
}

// A numeric proposed_time makes the cue present whatever the state says, and a present state with
// no time stays pending. An index in omitted forces absent even over state present, and listing it
// twice, as a number and as an object, is accepted. omitted:null and null row members all count as
// missing. A non-boolean reviewed is no claim, so it is not refused. An integer time stays an
// integer (12, not 12.0). Time 0 with duration 0 stays present, because the upper bound is
// inclusive.
INSTANTIATE_TEST_SUITE_P(
    States, EngineCueTest,
    ::testing::Values(
        CueCase{"nothing_is_pending", "", R"(,"duration":100)", "{}", nullptr},
        CueCase{"time_without_state_is_present", R"(,"proposed_time":12.5)", R"(,"duration":100)",
                R"({"state":"present","time":12.5})", nullptr},
        CueCase{"integer_time_keeps_its_kind", R"(,"proposed_time":12)", R"(,"duration":100)",
                R"({"state":"present","time":12})", nullptr},
        CueCase{"present_without_time_is_pending", R"(,"state":"present")", R"(,"duration":100)", "{}", nullptr},
        CueCase{"pending_with_time_is_present", R"(,"state":"pending","proposed_time":3)", R"(,"duration":100)",
                R"({"state":"present","time":3})", nullptr},
        CueCase{"absent", R"(,"state":"absent")", R"(,"duration":100)", R"({"state":"absent"})", nullptr},
        CueCase{"omitted", R"(,"state":"present")", R"(,"duration":100,"omitted":[0])", R"({"state":"absent"})",
                nullptr},
        CueCase{"omitted_twice", "", R"(,"duration":100,"omitted":[0,{"index":0}])", R"({"state":"absent"})", nullptr},
        CueCase{"omitted_null_is_missing", "", R"(,"duration":100,"omitted":null)", "{}", nullptr},
        CueCase{"nulls_count_as_missing",
                R"(,"state":null,"proposed_time":null,"reason":null,"status":null,"timing_tier":null,)"
                R"("confidence":null,"appearance_time":null,"reviewed":null)",
                R"(,"duration":100)", "{}", nullptr},
        CueCase{"time_zero_in_zero_duration", R"(,"proposed_time":0)", R"(,"duration":0)",
                R"({"state":"present","time":0})", nullptr},
        CueCase{"reviewed_not_boolean_is_no_claim", R"(,"reviewed":"yes")", R"(,"duration":1)", "{}", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// reason comes from the row's reason when it is non-empty text, else from status when status is
// text, else it is "". The result's top-level engine is copied onto the cue as it stands, objects
// included. timing_tier is kept only for the tier names shown; any other value leaves timingTier
// null. confidence is clamped to [0, 1]: 1.7 and 7 become 1, and -0.2 becomes 0. Values already in
// range keep their written kind (1.0 stays 1.0), and text gives no confidence key.
INSTANTIATE_TEST_SUITE_P(
    Keys, EngineCueTest,
    ::testing::Values(
        CueCase{"reason", R"(,"reason":"matched","status":"ok")", R"(,"duration":1)", R"({"reason":"matched"})",
                nullptr},
        CueCase{"status_when_reason_empty", R"(,"reason":"","status":"ok")", R"(,"duration":1)", R"({"reason":"ok"})",
                nullptr},
        CueCase{"status_when_reason_not_text", R"(,"reason":5,"status":"ok")", R"(,"duration":1)", R"({"reason":"ok"})",
                nullptr},
        CueCase{"empty_status", R"(,"status":"")", R"(,"duration":1)", R"({"reason":""})", nullptr},
        CueCase{"status_not_text", R"(,"status":5)", R"(,"duration":1)", R"({"reason":""})", nullptr},
        CueCase{"engine_text", "", R"(,"duration":1,"engine":"whisper")", R"({"engine":"whisper"})", nullptr},
        CueCase{"engine_any_value", "", R"(,"duration":1,"engine":{"name":"x","v":2})",
                R"({"engine":{"name":"x","v":2}})",
                nullptr},
        CueCase{"tier_estimated", R"(,"timing_tier":"estimated")", R"(,"duration":1)", R"({"timingTier":"estimated"})",
                nullptr},
        CueCase{"tier_display_transition", R"(,"timing_tier":"display_transition")", R"(,"duration":1)",
                R"({"timingTier":"display_transition"})", nullptr},
        CueCase{"tier_unknown", R"(,"timing_tier":"fast")", R"(,"duration":1)", "{}", nullptr},
        CueCase{"tier_not_text", R"(,"timing_tier":3)", R"(,"duration":1)", "{}", nullptr},
        CueCase{"confidence_above_one", R"(,"confidence":1.7)", R"(,"duration":1)", R"({"confidence":1})", nullptr},
        CueCase{"confidence_below_zero", R"(,"confidence":-0.2)", R"(,"duration":1)", R"({"confidence":0})", nullptr},
        CueCase{"confidence_inside", R"(,"confidence":0.5)", R"(,"duration":1)", R"({"confidence":0.5})", nullptr},
        CueCase{"confidence_bound_as_fraction", R"(,"confidence":1.0)", R"(,"duration":1)", R"({"confidence":1.0})",
                nullptr},
        CueCase{"confidence_integer", R"(,"confidence":1)", R"(,"duration":1)", R"({"confidence":1})", nullptr},
        CueCase{"confidence_large_integer", R"(,"confidence":7)", R"(,"duration":1)", R"({"confidence":1})", nullptr},
        CueCase{"confidence_text_gives_no_key", R"(,"confidence":"0.5")", R"(,"duration":1)", "{}", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// With the appearance_only tier, an appearance_time within [0, duration] becomes appearanceTime:
// 100 at duration 100 is kept, while 100.5, -1 and text are dropped. Under any other tier it is
// ignored. In the final cue, an appearance-only row with a kept caption time or any proposed time
// ends pending with a null time and the caption reason. A proposed time of 30 replaces the
// appearance time of 12, whereas 130 or -2 gives no appearanceTime. With only a dropped appearance
// time, final equals proposal.
INSTANTIATE_TEST_SUITE_P(
    AppearanceOnly, EngineCueTest,
    ::testing::Values(
        CueCase{"appearance_time_kept_and_demoted",
                R"(,"timing_tier":"appearance_only","appearance_time":12,"reason":"seen")", R"(,"duration":100)",
                R"({"timingTier":"appearance_only","appearanceTime":12,"reason":"seen"})",
                R"({"reason":"caption_visibility_without_activation"})"},
        CueCase{"appearance_time_equal_to_duration", R"(,"timing_tier":"appearance_only","appearance_time":100)",
                R"(,"duration":100)", R"({"timingTier":"appearance_only","appearanceTime":100})",
                R"({"reason":"caption_visibility_without_activation"})"},
        CueCase{"appearance_time_after_duration", R"(,"timing_tier":"appearance_only","appearance_time":100.5)",
                R"(,"duration":100)", R"({"timingTier":"appearance_only"})", nullptr},
        CueCase{"appearance_time_negative", R"(,"timing_tier":"appearance_only","appearance_time":-1)",
                R"(,"duration":100)", R"({"timingTier":"appearance_only"})", nullptr},
        CueCase{"appearance_time_text", R"(,"timing_tier":"appearance_only","appearance_time":"12")",
                R"(,"duration":100)", R"({"timingTier":"appearance_only"})", nullptr},
        CueCase{"appearance_time_other_tier", R"(,"timing_tier":"estimated","appearance_time":12)",
                R"(,"duration":100)",
                R"({"timingTier":"estimated"})", nullptr},
        CueCase{"appearance_time_with_a_time",
                R"(,"timing_tier":"appearance_only","appearance_time":12,"proposed_time":30)",
                R"(,"duration":100)", R"({"timingTier":"appearance_only","state":"present","time":30})",
                R"({"appearanceTime":30,"time":null,"state":"pending",
                    "reason":"caption_visibility_without_activation"})"},
        // An engine's absent row with a caption time ends pending: the
        // caption was seen, so the row is not settled as absent.
        CueCase{"absent_with_caption", R"(,"state":"absent","timing_tier":"appearance_only","appearance_time":12)",
                R"(,"duration":100)", R"({"timingTier":"appearance_only","appearanceTime":12,"state":"absent"})",
                R"({"state":"pending","reason":"caption_visibility_without_activation"})"},
        // A caption mark outside the audio is no visibility time either.
        CueCase{"time_after_duration_is_not_kept", R"(,"timing_tier":"appearance_only","proposed_time":130)",
                R"(,"duration":100)", R"({"timingTier":"appearance_only","state":"present","time":130})",
                R"({"time":null,"state":"pending","reason":"caption_visibility_without_activation"})"},
        CueCase{"negative_time_is_not_kept", R"(,"timing_tier":"appearance_only","proposed_time":-2)",
                R"(,"duration":100)", R"({"timingTier":"appearance_only","state":"present","time":-2})",
                R"({"time":null,"state":"pending","reason":"caption_visibility_without_activation"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The proposal keeps an unlocked present time that falls outside [0, duration]. The final cue
// makes it pending with a null time and the conflict reason, and keeps confidence and timingTier.
// Examples: -0.5, and 100.01 against 100. Duration 0 allows only 0. 100 against 100.0 stays
// present.
INSTANTIATE_TEST_SUITE_P(
    OrderPass, EngineCueTest,
    ::testing::Values(
        CueCase{"negative_time_demoted", R"(,"proposed_time":-0.5,"confidence":0.3,"timing_tier":"estimated")",
                R"(,"duration":100)", R"({"state":"present","time":-0.5,"confidence":0.3,"timingTier":"estimated"})",
                R"({"state":"pending","time":null,"reason":"Mâu thuẫn với mốc đã khóa"})"},
        CueCase{"after_duration_demoted", R"(,"proposed_time":100.01)", R"(,"duration":100)",
                R"({"state":"present","time":100.01})",
                R"({"state":"pending","time":null,"reason":"Mâu thuẫn với mốc đã khóa"})"},
        CueCase{"zero_duration_demotes_positive_time", R"(,"proposed_time":0.5)", R"(,"duration":0)",
                R"({"state":"present","time":0.5})",
                R"({"state":"pending","time":null,"reason":"Mâu thuẫn với mốc đã khóa"})"},
        CueCase{"time_equal_to_duration_stays", R"(,"proposed_time":100)", R"(,"duration":100.0)",
                R"({"state":"present","time":100})", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- locked cues and order

Json present_engine_rows(const std::vector<double>& times) {
    // Rows carry a proposed_time only, no state, so each starts present with its time.
    Json rows = Json::array();
    std::size_t n = 0;
    for (double t : times) {
        // Row n gets the letter 'a'+n, matching lyrics "a\nb\nc…", so this only lines up for
        // lyrics built the same way, up to 26 rows. Times go in as doubles, which is why
        // expectations use Json(10.0).
        rows.push_back(Json{{"index", n}, {"text", std::string(1, static_cast<char>('a' + n))}, {"proposed_time", t}});
        ++n;
    }
    return rows;
}

// Cues 1 and 2 are not reviewed, so the engine's 10 and 20 replace their stored 1 and 2. Cue 5 is
// locked at 40, which bounds every earlier unlocked mark. Row 3 at 45 exceeds 40 and becomes
// pending with the conflict reason. Row 4 at 38 stays present even though 38 < 45, because the
// demoted 45 does not raise the bar. The engine's 41 for row 5 is ignored.
TEST(MergeEngineResult, UnlockedMarksAfterALockedOneArePending) {
    // Cue 5 locked at 40 s; earlier engine marks before 30 s but for cue 3.
    const Json track = doc(R"({"originalLrc":"a\nb\nc\nd\ne","cues":[
        {"id":"1","text":"a","state":"present","time":1,"reviewed":false},
        {"id":"2","text":"b","state":"present","time":2},
        {"id":"3","text":"c","state":"pending","time":null},
        {"id":"4","text":"d","state":"pending","time":null},
        {"id":"5","text":"e","state":"present","time":40,"reviewed":true,"reason":"tapped","engine":"old"}]})");
    // The top-level engine is stamped on each unlocked final cue, as cues[2] shows.
    const Json result{{"rows", present_engine_rows({10, 20, 45, 38, 41})}, {"duration", 60}, {"engine", "eng"}};
    auto merged = merge_engine_result(track, result);
    ASSERT_OK(merged);
    const auto& cues = merged->final_cues;
    ASSERT_EQ(cues.size(), 5u);
    EXPECT_JSON(cues[0]["time"], Json(10.0));
    EXPECT_JSON(cues[1]["time"], Json(20.0));
    // The demoted cue is rebuilt from the engine row: it has engine "eng" and a null timingTier,
    // and keeps no stored fields.
    EXPECT_JSON(cues[2], doc(R"({"engine":"eng","id":"3","reason":"Mâu thuẫn với mốc đã khóa","reviewed":false,
                               "state":"pending","text":"c","time":null,"timingTier":null})"));
    EXPECT_JSON(cues[3]["state"], Json("present"));
    EXPECT_JSON(cues[3]["time"], Json(38.0));
    // The locked cue is kept as stored, with its own engine and reason and no timingTier key.
    EXPECT_JSON(cues[4], doc(R"({"engine":"old","id":"5","reason":"tapped","reviewed":true,"state":"present",
                               "text":"e","time":40})"));
    // The proposal keeps what the engine said, before locks and order.
    const auto& proposal = merged->proposal_cues;
    EXPECT_JSON(proposal[2]["state"], Json("present"));
    EXPECT_JSON(proposal[2]["time"], Json(45.0));
    // The proposal for the locked row still carries the engine's values and the plain-cue
    // defaults.
    EXPECT_JSON(proposal[4], doc(R"({"engine":"eng","id":"5","reason":"","reviewed":false,"state":"present",
                                   "text":"e","time":41.0,"timingTier":null})"));
}

struct OrderCase {
    const char* name;
    std::vector<double> times;
    double duration;
    // One expected final state per row; rows beyond this list are not checked.
    std::vector<const char*> states;  // final states, row by row
};

// Unlocked present marks must not go backwards. For backwards {10, 5, 12}, 5 < 10 is pending, and
// 12 is compared with 10, not with 5. For beyond_duration, 50 > 40 is demoted and 20 is still
// compared with 10. Equal marks pass, and 10 equal to duration 10 passes. With duration 0, 0.5 is
// demoted and the next 0 stays.
TEST(MergeEngineResult, UnlockedMarksOutOfOrderArePendingAndDoNotMovePrev) {
    const std::vector<OrderCase> cases{
        {"backwards", {10, 5, 12}, 60, {"present", "pending", "present"}},
        // The demoted 50 does not raise the bar for 20.
        {"beyond_duration", {10, 50, 20}, 40, {"present", "pending", "present"}},
        {"equal_marks", {10, 10, 10}, 10, {"present", "present", "present"}},
        {"all_after_zero_duration", {0, 0.5, 0}, 0, {"present", "pending", "present"}},
    };
    for (const auto& c : cases) {
        // One TEST loops over the cases, so the trace labels any failure with the case name.
        SCOPED_TRACE(c.name);
        const Json result{{"rows", present_engine_rows(c.times)}, {"duration", c.duration}};
        auto merged = merge_engine_result(doc(kTrack), result);
        ASSERT_OK(merged);
        for (std::size_t n = 0; n < c.states.size(); ++n) {
            // Reports the 1-based row number, as the failure messages do.
            EXPECT_JSON(merged->final_cues[n]["state"], Json(c.states[n])) << "row " << n + 1;
        }
    }
}

// kLockedTrack's row 2 is locked at 20 and its engine time 0 is ignored. After_locked: 20.5 > 20,
// so row 1 is pending. Before_locked_after_it: row 1 at 5 is fine, and row 3 at 19 < 20 is
// pending.
TEST(MergeEngineResult, LockedMarksBoundEarlierUnlockedOnes) {
    // Row 2 locked at 20: row 1 may sit at exactly 20, not after it; row 3
    // may not come before it.
    const std::vector<OrderCase> cases{
        {"equal_to_locked", {20, 0, 25}, 30, {"present", "present", "present"}},
        {"after_locked", {20.5, 0, 25}, 30, {"pending", "present", "present"}},
        {"before_locked_after_it", {5, 0, 19}, 30, {"present", "present", "pending"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json result{{"rows", present_engine_rows(c.times)}, {"duration", c.duration}};
        auto merged = merge_engine_result(doc(kLockedTrack), result);
        ASSERT_OK(merged);
        for (std::size_t n = 0; n < c.states.size(); ++n) {
            EXPECT_JSON(merged->final_cues[n]["state"], Json(c.states[n])) << "row " << n + 1;
        }
        // Whatever the engine proposes, the locked cue comes out exactly as stored.
        EXPECT_JSON(merged->final_cues[1], doc(R"({"id":"2","text":"b","state":"present","time":20,"reviewed":true})"));
    }
}

// The locked absent cue has no time, so it bounds nothing. Row 1 keeps 50 even though a later
// locked row exists, and the engine's 10 for row 2 is ignored rather than compared with 50.
TEST(MergeEngineResult, LockedAbsentCueDoesNotBoundTheOrder) {
    const Json track = doc(R"({"originalLrc":"a\nb\nc","cues":[
        {"id":"1","text":"a","state":"pending","time":null},
        {"id":"2","text":"b","state":"absent","time":null,"reviewed":true},
        {"id":"3","text":"c","state":"pending","time":null}]})");
    const Json result{{"rows", present_engine_rows({50, 10, 55})}, {"duration", 60}};
    auto merged = merge_engine_result(track, result);
    ASSERT_OK(merged);
    EXPECT_JSON(merged->final_cues[0]["time"], Json(50.0));
    EXPECT_JSON(merged->final_cues[1], doc(R"({"id":"2","text":"b","state":"absent","time":null,"reviewed":true})"));
    EXPECT_JSON(merged->final_cues[2]["time"], Json(55.0));
}

// On an approved track every cue is locked. Row 0's reviewed:true and row 1's human_reviewed tier
// are therefore accepted, and every final cue keeps its stored time and state, with the unknown
// "note" key intact. Both cues come out reviewed:true, including cue 2, which was stored as false.
// The proposal still shows the engine's time 4 and tier.
TEST(MergeEngineResult, ApprovedTrackKeepsEveryCueAndAllowsReviewClaims) {
    // Stored cues lack "reviewed" and one lacks "state": they come out as
    // normalise_cues completes them, everything else untouched.
    const Json track = doc(R"({"originalLrc":"a\nb","approved":true,"cues":[
        {"id":"1","text":"a","time":1.5,"note":[1,2]},
        {"id":"2","text":"b","state":"absent","time":null,"reviewed":false}]})");
    const Json result = doc(R"({"duration":10,"engine":"e","rows":[
        {"index":0,"text":"a","proposed_time":3,"reviewed":true},
        {"index":1,"text":"b","proposed_time":4,"timing_tier":"human_reviewed"}]})");
    auto merged = merge_engine_result(track, result);
    ASSERT_OK(merged);
    EXPECT_JSON(merged->final_cues, doc(R"([
        {"id":"1","note":[1,2],"reviewed":true,"state":"present","text":"a","time":1.5},
        {"id":"2","reviewed":true,"state":"absent","text":"b","time":null}])"));
    EXPECT_JSON(merged->proposal_cues[1], doc(R"({"engine":"e","id":"2","reason":"","reviewed":false,"state":"present",
                                                "text":"b","time":4,"timingTier":"human_reviewed"})"));
}

// Row 0 is locked, so its stored appearance-only data stands. Row 1 is unlocked: its proposed 6
// becomes appearanceTime and the cue ends pending.
TEST(MergeEngineResult, LockedAppearanceOnlyMarkIsKept) {
    // Only unlocked appearance-only marks are turned into caption times.
    const Json track = doc(R"({"originalLrc":"a\nb","cues":[
        {"id":"1","text":"a","state":"present","time":4,"reviewed":true,
         "timingTier":"appearance_only","appearanceTime":3},
        {"id":"2","text":"b","state":"pending","time":null}]})");
    const Json result = doc(R"({"duration":10,"rows":[
        {"index":0,"text":"a","proposed_time":5,"timing_tier":"appearance_only"},
        {"index":1,"text":"b","proposed_time":6,"timing_tier":"appearance_only"}]})");
    auto merged = merge_engine_result(track, result);
    ASSERT_OK(merged);
    // Comparing with normalise_cues avoids restating how stored cues are completed.
    EXPECT_JSON(merged->final_cues[0], normalise_cues(track)[0]);
    EXPECT_JSON(merged->final_cues[1]["state"], Json("pending"));
    EXPECT_JSON(merged->final_cues[1]["appearanceTime"], Json(6));
}

// Only as many cues as lyric lines come out. Locked cue 1 keeps time 1 and the engine's 9 is
// ignored. Row 2 at 5 ≥ 1 stays. Row 3 at 50 stays even though stored cue 4 is locked at 2,
// because cue 4 has no row.
TEST(MergeEngineResult, StoredCuesBeyondTheLyricsAreIgnored) {
    // A locked fourth cue (no fourth row) neither bounds row 3 nor fails.
    const Json track = doc(R"({"originalLrc":"a\nb\nc","cues":[
        {"id":"1","text":"a","state":"present","time":1,"reviewed":true},
        {"id":"2","text":"b","state":"pending","time":null},
        {"id":"3","text":"c","state":"pending","time":null},
        {"id":"4","text":"d","state":"present","time":2,"reviewed":true}]})");
    const Json result{{"rows", present_engine_rows({9, 5, 50})}, {"duration", 60}};
    auto merged = merge_engine_result(track, result);
    ASSERT_OK(merged);
    ASSERT_EQ(merged->final_cues.size(), 3u);
    EXPECT_JSON(merged->final_cues[0]["time"], Json(1));
    EXPECT_JSON(merged->final_cues[1]["time"], Json(5.0));
    EXPECT_JSON(merged->final_cues[2]["time"], Json(50.0));
}

// A stored entry that is not an object counts as no stored cue, so the row is built from the
// engine alone.
TEST(MergeEngineResult, StoredCueThatIsNoObjectIsReplaced) {
    const Json track = doc(R"({"originalLrc":"a","cues":[7]})");
    const Json result = doc(R"({"duration":5,"rows":[{"index":0,"text":"a","proposed_time":1}]})");
    auto merged = merge_engine_result(track, result);
    ASSERT_OK(merged);
    EXPECT_JSON(merged->final_cues[0]["time"], Json(1));
}

// Row 0 has no proposed time, so it ends pending with a null time despite its [00:01.00] tag.
TEST(MergeEngineResult, LyricRowTimesAreNotCarriedOver) {
    // LRC lyrics have times of their own; the cue takes the engine's or none.
    const Json track = doc(R"({"originalLrc":"[00:01.00]a\n[00:02.00]b"})");
    auto merged = merge_engine_result(track, doc(R"({"duration":5,"rows":[
        {"index":0,"text":"a"},{"index":1,"text":"b","proposed_time":3}]})"));
    ASSERT_OK(merged);
    EXPECT_JSON(merged->final_cues[0]["time"], Json());
    EXPECT_JSON(merged->final_cues[0]["state"], Json("pending"));
    EXPECT_JSON(merged->final_cues[1]["time"], Json(3));
}

// JSON text cannot spell infinity or NaN, so these values are set on an in-memory Json. An
// infinite duration gets the duration message, and a NaN proposed time gets the time message.
TEST(MergeEngineResult, NonFiniteNumbersBuiltInMemoryAreRefused) {
    const Json track = doc(kTrack);
    const double inf = std::numeric_limits<double>::infinity();
    Json result{{"rows", doc(ROWS3)}, {"duration", inf}};
    EXPECT_EQ(error_of(merge_engine_result(track, result)), "Kết quả tham chiếu thiếu thời lượng.");
    // Duration is made valid again so the second call gets past the shape checks and reaches row
    // 1's time check.
    result["duration"] = 10;
    result["rows"][1]["proposed_time"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(error_of(merge_engine_result(track, result)), "Bộ căn trả mốc không hợp lệ.");
}

}  // namespace
}  // namespace veldra
