/*
 * Runs the aligner program over one track and folds its result into the track's JSON.
 * run_aligner_step writes the track's original lyrics to a file and clears both output files an
 * earlier run may have left. It then starts the aligner with the arguments from aligner_arguments
 * and passes the output to apply_aligner_output on the blocking pool. apply_aligner_output reads
 * both outputs under kAlignerFileLimit and checks the timed rows against the reference lyrics. It
 * writes the track only after merge_engine_result succeeds.
 */
#include "backend/jobs/aligner_step.hpp"

#include <cmath>
#include <memory>
#include <system_error>

#include "backend/contracts/cue_json.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/contracts/lyrics.hpp"
#include "backend/contracts/merge.hpp"
#include "backend/util/files.hpp"
#include "backend/util/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace {

using cue_json::field;

// Handed to the worker run as its timeout: 900 s, fifteen minutes.
constexpr std::chrono::seconds kAlignTimeout{900};

// JSON has no NaN or infinity, so such a value is stored as null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(); }

// Wraps a plain Error as the unexpected WorkerError that a JobStatus coroutine returns.
std::unexpected<WorkerError> step_error(Error error) { return std::unexpected<WorkerError>(std::move(error)); }

}  // namespace

// The index is the row's position in `rows`: times 1.5 and 3 become rows 0 and 1 with
// proposed_time 1.5 and 3, while time and text are taken as they stand.
JsonList proposal_rows(const JsonList& rows) {
    JsonList out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out.push_back(Json{{"index", i}, {"proposed_time", field(rows[i], "time")}, {"text", field(rows[i], "text")}});
    }
    return out;
}

std::vector<std::string> aligner_arguments(const AppState& state, const Json& track,
                                           const std::filesystem::path& lyrics_file,
                                           const std::filesystem::path& work_folder) {
    // Both model folders sit under runtime_dir/models. Media and language come from the track
    // through text_or_empty.
    const auto models = state.runtime_dir / "models";
    return {"align",
            "--audio",
            std::string(cue_json::text_or_empty(field(track, "media"))),
            "--lrc",
            lyrics_file.string(),
            "--language",
            std::string(cue_json::text_or_empty(field(track, "language"))),
            "--backend",
            "joint",
            "--device",
            "cpu",
            "--threads",
            "4",
            "--unmatched",
            "preserve",
            "--model",
            (models / "phone-student-v17b-cpu").string(),
            "--alignment-model",
            (models / "fragment-clock-v32-cpu").string(),
            "--output",
            (work_folder / "aligned.lrc").string(),
            "--overwrite"};
}

Status apply_aligner_output(Json& track, const std::filesystem::path& work_folder) {
    auto result = read_worker_json(work_folder / "aligned.alignment.json", kAlignerFileLimit);
    if (!result) return fail(std::move(result.error()));
    auto timed_text = read_worker_file(work_folder / "aligned.lrc", kAlignerFileLimit);
    if (!timed_text) return fail(std::move(timed_text.error()));
    // Checked before parse_lyrics sees the text.
    if (!is_valid_utf8(*timed_text)) return fail("stream did not contain valid UTF-8");
    // Written out again, numbers can take several times their read length.
    if (canonical_json(field(*result, "lines")).size() > kAlignerFileLimit) return fail(kWorkerFileTooLarge);
    auto rows = parse_lyrics(*timed_text);
    if (!rows) return fail(std::move(rows.error()));

    // The audio duration read by the aligner bounds the rows in validate_timed_rows, along with
    // the reference lyrics.
    const double duration = json_number(field(*result, "audio_duration"));
    auto reference = parse_lyrics(cue_json::text_or_empty(field(track, "originalLrc")));
    if (!reference) return fail(std::move(reference.error()));
    // Every check above and here returns before any field of `track` is written, which keeps the
    // unchanged-on-failure rule.
    VD_TRY(validate_timed_rows(*rows, duration, &*reference));

    const Json engine_result{{"duration", field(*result, "audio_duration")},
                             {"format", "legacy-v32"},
                             {"rows", proposal_rows(*rows)}};
    auto merged = merge_engine_result(track, engine_result);
    if (!merged) return fail(std::move(merged.error()));

    // A track stays approved only if it was approved before and every mark in the merged cues is
    // reviewed; otherwise its status becomes "review".
    const bool approved = cue_json::is_true(field(track, "approved")) && all_marks_reviewed(merged->final_cues);
    // One more than the stored revision; a sum that is not finite is stored as null.
    const double revision = json_number(field(track, "alignmentRevision")) + 1;
    track["cues"] = std::move(merged->final_cues);
    track["proposalCues"] = std::move(merged->proposal_cues);
    track["alignmentRevision"] = finite_or_null(revision);
    track["duration"] = field(*result, "audio_duration");
    track["review"] = field(*result, "lines");
    track["approved"] = approved;
    track["status"] = approved ? "ready" : "review";
    return {};
}

asio::awaitable<JobStatus> run_aligner_step(AppState& state, const QueuedJob& job, Json& track,
                                            const std::filesystem::path& work_folder,
                                            const std::filesystem::path& lyrics_file) {
    // The aligner reads the lyrics from this file, passed as --lrc, so it must exist before the
    // run.
    if (auto written = write_plain_file(lyrics_file, cue_json::text_or_empty(field(track, "originalLrc"))); !written) {
        co_return step_error(std::move(written.error()));
    }
    // Output of an earlier run must not pass for this run's when the aligner
    // ends well without writing anything.
    for (const char* name : {"aligned.lrc", "aligned.alignment.json"}) {
        std::error_code ec;
        std::filesystem::remove(work_folder / name, ec);
        // remove gives no error for a file that is already absent; only a real failure stops the
        // step.
        if (ec) co_return step_error(Error{platform::error_text(ec), {}});
    }
    WorkerRun run;
    run.program = state.runtime_dir / "aligner" / platform::executable_name("aligner");
    run.arguments = aligner_arguments(state, track, lyrics_file, work_folder);
    run.timeout = kAlignTimeout;
    // The job's token goes with the run, tying the process to the job's cancel.
    run.token = job.token;
    auto ran = co_await run_job_process(state, job, std::move(run), work_folder / "align.log");
    // This error is already a WorkerError and passes on as is; the other failures are plain Errors
    // wrapped by step_error.
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    // Reading, parsing and merging a result of up to a few MB is kept off
    // the threads that serve requests.
    auto applied = co_await run_blocking(state, [&track, &work_folder] { return apply_aligner_output(track, work_folder); });
    if (!applied) co_return step_error(std::move(applied.error()));
    co_return JobStatus{};
}

}  // namespace veldra
