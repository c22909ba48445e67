// The aligner's output checked against the track's own lyrics and merged
// into its cues: every refusal leaves the track as it was, and locked marks
// survive whatever the aligner proposes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "backend/jobs/aligner_step.hpp"
#include "backend/util/files.hpp"
#include "platform/files.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

using test::json;
using test::TempDir;
using test::write_file;

// Three timed lines at 1, 4 and 9 s, matching the base track's lyrics a, b and c.
constexpr const char* kTimed = "[00:01.00]a\n[00:04.00]b\n[00:09.00]c\n";
// audio_duration sets the length that every time must stay within; lines becomes the track's
// review.
constexpr const char* kResult = R"({"audio_duration":120.5,"lines":[{"line":1}]})";

// Three lyric lines; the second mark is locked at 5 s.
Json base_track() {
    return json(R"({"id":"t1","originalLrc":"a\nb\nc","approved":false,"alignmentRevision":3,"status":"aligning",
        "duration":0,"cues":[
          {"id":"1","text":"a","time":null,"state":"pending","reviewed":false},
          {"id":"2","text":"b","time":5.0,"state":"present","reviewed":true},
          {"id":"3","text":"c","time":null,"state":"pending","reviewed":false}]})");
}

struct Output {
    // Both outputs default to good files; nullopt skips writing that file.
    std::optional<std::string> lrc = kTimed;
    std::optional<std::string> result = kResult;
};

void write_output(const std::filesystem::path& folder, const Output& out) {
    if (out.lrc) write_file(folder / "aligned.lrc", *out.lrc);
    if (out.result) write_file(folder / "aligned.alignment.json", *out.result);
}

// The platform's own text for a missing file, so the expectation matches whatever the system
// reports.
std::string missing_file_text() { return platform::error_text(std::make_error_code(std::errc::no_such_file_or_directory)); }

TEST(AlignerOutput, RefusalsLeaveTheTrackUnchanged) {
    struct Case {
        const char* name;
        Output output;
        std::function<void(Json&)> edit;
        std::string expected;
    };
    const Case cases[] = {
        {"no result file", {.result = std::nullopt}, {}, missing_file_text()},
        {"result not JSON", {.result = "{oops"}, {}, test::error_of(parse_json("{oops"))},
        {"no timed lyrics", {.lrc = std::nullopt}, {}, missing_file_text()},
        {"timed lyrics not UTF-8", {.lrc = std::string("[00:01.00]a\xff\n")}, {}, "stream did not contain valid UTF-8"},
        {"timed lyrics empty", {.lrc = ""}, {}, "Chưa có lời bài hát hợp lệ."},
        {"word tags", {.lrc = "[00:01.00]a <00:01.50>x\n[00:04.00]b\n[00:09.00]c\n"}, {},
         "Nhập lời hoặc LRC từng dòng; chưa hỗ trợ mốc từng từ."},
        {"bad time tag", {.lrc = "[00:61.00]a\n[00:04.00]b\n[00:09.00]c\n"}, {}, "Mốc LRC không hợp lệ."},
        {"one line fewer", {.lrc = "[00:01.00]a\n[00:04.00]b\n"}, {}, "Số dòng lời đã thay đổi."},
        {"one line more", {.lrc = std::string(kTimed) + "[00:10.00]d\n"}, {}, "Số dòng lời đã thay đổi."},
        {"line without time", {.lrc = "[00:01.00]a\nb\n[00:09.00]c\n"}, {}, "Mốc dòng 2 không hợp lệ hoặc sai thứ tự."},
        {"times out of order", {.lrc = "[00:04.00]a\n[00:01.00]b\n[00:09.00]c\n"}, {},
         "Mốc dòng 2 không hợp lệ hoặc sai thứ tự."},
        {"time beyond the audio", {.lrc = "[00:01.00]a\n[00:04.00]b\n[02:09.00]c\n"}, {},
         "Mốc dòng 3 không hợp lệ hoặc sai thứ tự."},
        {"no audio length", {.result = R"({"lines":[]})"}, {}, "Mốc dòng 1 không hợp lệ hoặc sai thứ tự."},
        {"result not an object", {.result = "[1,2]"}, {}, "Mốc dòng 1 không hợp lệ hoặc sai thứ tự."},
        {"other text", {.lrc = "[00:01.00]a\n[00:04.00]B\n[00:09.00]c\n"}, {}, "Phải giữ nguyên lời và thứ tự."},
        {"track lyrics missing", {}, [](Json& t) { t.erase("originalLrc"); }, "Chưa có lời bài hát hợp lệ."},
        {"track lyrics not parsable", {}, [](Json& t) { t["originalLrc"] = "[00:99.00]a"; }, "Mốc LRC không hợp lệ."},
        // Everything at 0 s passes the row check, but a merge needs a length.
        {"all at zero without length",
         {.lrc = "[00:00.00]a\n[00:00.00]b\n[00:00.00]c\n", .result = R"({"lines":null})"},
         {},
         "Kết quả tham chiếu thiếu thời lượng."},
        {"locked mark beyond the new audio",
         {.lrc = "[00:01.00]a\n[00:02.00]b\n[00:03.00]c\n", .result = R"({"audio_duration":4})"},
         {},
         "Mốc đã duyệt không phù hợp audio này."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_output(dir.path(), c.output);
        Json track = base_track();
        if (c.edit) c.edit(track);
        // Copied before the call, so each refusal can be shown to leave the track equal in
        // canonical form.
        const Json before = track;
        auto applied = apply_aligner_output(track, dir.path());
        EXPECT_EQ(test::error_of(applied), c.expected) << c.name;
        EXPECT_EQ(canonical_json(track), canonical_json(before)) << c.name;
    }
}

// The aligner's files are read only as plain files, and no more of them than
// a real result could need: a link could lead to /dev/zero, and a huge
// result would be parsed, stored and sent with every later snapshot.
TEST(AlignerOutput, WorkerFilesAreReadAsPlainFilesWithinTheLimit) {
    const std::size_t limit = kAlignerFileLimit;
    // Builds a result of exactly size bytes: a 33-character prefix, size minus 35 'x' characters
    // as the lines string, and a 2-character end.
    const auto padded_result = [](std::size_t size) {
        std::string text = R"({"audio_duration":120.5,"lines":")";
        const std::string end = R"("})";
        text.append(size - text.size() - end.size(), 'x');
        return text + end;
    };
    // Within the limit as read, several times beyond it once stored.
    std::string expanding = R"({"audio_duration":120.5,"lines":[1e15)";
    while (expanding.size() < limit / 2) expanding += ",1e15";
    // The text read stays near half the limit, while each 1e15 takes more room once stored.
    expanding += "]}";

    struct Case {
        const char* name;
        Output output;
        std::function<void(const std::filesystem::path&)> stage;
        std::string expected;  // empty: taken
    };
    // Replaces the named output with a symlink to target.
    const auto link = [](const char* name, std::string target) {
        return [name, target](const std::filesystem::path& folder) {
            std::filesystem::remove(folder / name);
            std::filesystem::create_symlink(target, folder / name);
        };
    };
    // Links the named output to a good copy elsewhere in the folder, so a refusal shows that the
    // link itself is refused, not its content.
    const auto linked_copy = [](const char* name, std::string content) {
        return [name, content](const std::filesystem::path& folder) {
            write_file(folder / "elsewhere", content);
            std::filesystem::remove(folder / name);
            std::filesystem::create_symlink(folder / "elsewhere", folder / name);
        };
    };
    const Case cases[] = {
        {"timed lyrics linked to a good file", {}, linked_copy("aligned.lrc", kTimed), "File kết quả không hợp lệ."},
        {"result linked to a good file", {}, linked_copy("aligned.alignment.json", kResult),
         "File kết quả không hợp lệ."},
        {"result is a folder", {.result = std::nullopt},
         [](const std::filesystem::path& folder) { std::filesystem::create_directory(folder / "aligned.alignment.json"); },
         "File kết quả không hợp lệ."},
        {"timed lyrics beyond the limit", {.lrc = std::string(kTimed) + std::string(limit, '\n')}, {},
         "File kết quả quá lớn."},
        {"result beyond the limit", {.result = padded_result(limit + 1)}, {}, "File kết quả quá lớn."},
        {"review beyond the limit once stored", {.result = expanding}, {}, "File kết quả quá lớn."},
        {"result at the limit", {.result = padded_result(limit)}, {}, ""},
        {"timed lyrics linked to /dev/zero", {}, link("aligned.lrc", "/dev/zero"), "File kết quả không hợp lệ."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_output(dir.path(), c.output);
        if (c.stage) c.stage(dir.path());
        Json track = base_track();
        const Json before = track;
        auto applied = apply_aligner_output(track, dir.path());
        if (c.expected.empty()) {
            EXPECT_OK(applied);
            // The accepted lines string becomes the review: the limit minus the 35 characters of
            // JSON around it.
            EXPECT_EQ(track["review"].get_ref<const std::string&>().size(), limit - 35) << c.name;
            continue;
        }
        EXPECT_EQ(test::error_of(applied), c.expected) << c.name;
        EXPECT_EQ(canonical_json(track), canonical_json(before)) << c.name;
    }
}

TEST(AlignerOutput, LockedMarksStayWhileTheProposalIsKeptBeside) {
    TempDir dir;
    write_output(dir.path(), {});
    Json track = base_track();
    // The locked second cue: reviewed, present, at 5 s.
    const Json locked = track["cues"][1];
    ASSERT_OK(apply_aligner_output(track, dir.path()));

    const auto& cues = track["cues"];
    ASSERT_EQ(cues.size(), 3u);
    // The locked cue stays as it was, though the aligner put that line at 4 s.
    EXPECT_EQ(canonical_json(cues[1]), canonical_json(locked));
    // Unlocked cues take the aligner's times and become present but unreviewed, with a null
    // engine.
    EXPECT_EQ(cues[0]["time"], 1.0);
    EXPECT_EQ(cues[0]["state"], "present");
    EXPECT_EQ(cues[0]["reviewed"], false);
    EXPECT_TRUE(cues[0]["engine"].is_null());
    EXPECT_EQ(cues[2]["time"], 9.0);

    const auto& proposal = track["proposalCues"];
    ASSERT_EQ(proposal.size(), 3u);
    // The proposal keeps every aligner time, including the 4 s for the locked line, and marks it
    // unreviewed.
    EXPECT_EQ(proposal[1]["time"], 4.0);
    EXPECT_EQ(proposal[1]["reviewed"], false);

    // Revision 3 becomes 4, stored as a floating-point number.
    EXPECT_EQ(canonical_json(track["alignmentRevision"]), "4.0");
    EXPECT_EQ(canonical_json(track["duration"]), "120.5");
    EXPECT_EQ(canonical_json(track["review"]), R"([{"line":1}])");
    EXPECT_EQ(track["approved"], false);
    // Approval is cleared and the track goes to review.
    EXPECT_EQ(track["status"], "review");
}

TEST(AlignerOutput, ApprovalSurvivesOnlyWhenEveryNewMarkIsLocked) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool approved;
        const char* status;
    };
    // Approval must be the boolean true; the text "true" counts as not approved, so that track
    // goes to review.
    const Case cases[] = {
        // An approved track's marks all count as locked, so all stay.
        {"approved, every mark kept", [](Json& t) {
             t["approved"] = true;
             for (auto& cue : t["cues"]) {
                 cue["state"] = "present";
             }
             t["cues"][0]["time"] = 0.5;
             t["cues"][2]["time"] = 8.0;
         },
         true, "ready"},
        {"approved, a row without a mark", [](Json& t) {
             t["approved"] = true;
             t["cues"][0]["state"] = "present";
             t["cues"][0]["time"] = 0.5;
             // Removing the third cue leaves a lyric line with no mark, so approval is dropped.
             t["cues"].erase(2);
         },
         false, "review"},
        {"approval as text", [](Json& t) { t["approved"] = "true"; }, false, "review"},
        {"not approved, all locked", [](Json& t) {
             // Reviewing every cue is not enough without approval: the track stays unapproved and
             // goes to review.
             for (auto& cue : t["cues"]) cue["reviewed"] = true;
             t["cues"][0]["state"] = "absent";
             t["cues"][2]["state"] = "absent";
         },
         false, "review"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_output(dir.path(), {});
        Json track = base_track();
        c.edit(track);
        ASSERT_OK(apply_aligner_output(track, dir.path()));
        EXPECT_EQ(track["approved"], c.approved) << c.name;
        EXPECT_EQ(track["status"], c.status) << c.name;
    }
}

TEST(AlignerOutput, MissingRevisionAndLinesStartAfresh) {
    TempDir dir;
    write_output(dir.path(), {.result = R"({"audio_duration":60})"});
    Json track = base_track();
    track.erase("alignmentRevision");
    ASSERT_OK(apply_aligner_output(track, dir.path()));
    // With no revision, the count starts at 1.
    EXPECT_EQ(canonical_json(track["alignmentRevision"]), "1.0");
    // Without lines the review is null; the duration comes from audio_duration, 60.
    EXPECT_TRUE(track["review"].is_null());
    EXPECT_EQ(canonical_json(track["duration"]), "60");
}

TEST(AlignerOutput, ProposalRowsNumberTheTimedLines) {
    const JsonList rows = json(R"([{"id":"1","text":"a","time":1.5},{"id":"2","text":"b","time":null}])").get<JsonList>();
    // Rows are numbered from 0 by position; time becomes proposed_time, and a null time stays
    // null.
    EXPECT_EQ(canonical_json(Json(proposal_rows(rows))),
              R"([{"index":0,"proposed_time":1.5,"text":"a"},{"index":1,"proposed_time":null,"text":"b"}])");
}

}  // namespace
}  // namespace veldra
