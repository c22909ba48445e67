/*
 * Runs the reference alignment stage of a job. The track's lyrics are written out, a request file
 * is put in a fresh run folder, and the worker command comes from the AI manager (video mode with
 * a delivery) or from the local engine configuration. A cached result for the same command and
 * request is used when one is found. Otherwise the worker runs beside a progress watcher, and a
 * failed GPU run from the AI manager is tried once more on the CPU. The result is checked, merged
 * into the cues, recorded for reuse and written into `track`, which the caller saves.
 */
#include "backend/jobs/reference_step.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "backend/ai/ai_manager.hpp"
#include "backend/ai/worker_start.hpp"
#include "backend/contracts/cue_json.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/contracts/lyrics.hpp"
#include "backend/contracts/merge.hpp"
#include "backend/jobs/engine_progress.hpp"
#include "backend/jobs/job_queue.hpp"
#include "backend/core/progress.hpp"
#include "backend/jobs/reference_engine.hpp"
#include "backend/jobs/result_cache.hpp"
#include "backend/util/files.hpp"
#include "platform/files.hpp"

namespace veldra {

namespace {

using cue_json::field;
using cue_json::is_true;

// How often publish_job_progress copies the AI manager's progress onto the track.
constexpr auto kRelayInterval = std::chrono::milliseconds(500);

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(); }

std::unexpected<WorkerError> step_error(Error error) { return std::unexpected<WorkerError>(std::move(error)); }
std::unexpected<WorkerError> step_error(std::string_view message) { return step_error(Error{std::string(message), {}}); }

Json value_or_null(const Json& object, const char* key) { return field(object, key); }

// Runs the command with the progress watcher beside it; the watcher is let
// go of (not awaited) as soon as the run returns.
asio::awaitable<WorkerResult> run_watched(AppState& state, const QueuedJob& job, WorkerRun command,
                                          const std::filesystem::path& run_folder, double duration,
                                          const std::filesystem::path& log) {
    // The job's token lets cancelling the job reach the process; no line handler is installed, so
    // progress comes only through the watcher started next.
    command.token = job.token;
    command.on_line = nullptr;
    auto watch = start_watch_engine_progress(state, job, run_folder, duration);
    auto ran = co_await run_job_process(state, job, std::move(command), log);
    // Stopped once the run returns, whether it succeeded or failed, so no watcher outlives its
    // run.
    watch.stop();
    co_return ran;
}

// The checks and the merge, kept off the request threads: a result of a few
// MB is merged here.
Result<MergedCues> check_and_merge(const Json& track, const Json& result, const std::string& expected_device, bool video) {
    // The result must name exactly the device the command was set up for and agree with the
    // requested video mode; for example, a "cpu" result where "cuda" was expected is refused.
    const Json& device = field(result, "alignment_device");
    const Json& video_used = field(result, "video_used");
    if (!device.is_string() || device.get_ref<const std::string&>() != expected_device || !video_used.is_boolean() ||
        video_used.get<bool>() != video) {
        return fail(std::string(kOutsideChosenMode));
    }
    // What is stored as the track's "review" is bounded like the file it
    // came from: numbers can grow when written out again.
    if (canonical_json(field(result, "rows")).size() > kReferenceFileLimit) return fail(kWorkerFileTooLarge);
    return merge_engine_result(track, result);
}

Json reference_report(const Json& result, const std::filesystem::path& folder, bool reused) {
    // The engine field takes engine_format whenever the result has that key, even with a null
    // value, and falls back to format only when the key is absent.
    return Json{{"outputDir", folder.string()},
                {"seconds", value_or_null(result, "seconds")},
                {"preparationSeconds", value_or_null(result, "preparation_seconds")},
                {"alignmentSeconds", value_or_null(result, "alignment_seconds")},
                {"gpuPreparation", value_or_null(result, "gpu_preparation")},
                {"alignmentDevice", value_or_null(result, "alignment_device")},
                {"engine", result.is_object() && result.contains("engine_format") ? result["engine_format"]
                                                                                   : value_or_null(result, "format")},
                {"resultReused", reused}};
}

}  // namespace

// Unlocked cues go out as "pending" with a null time, whatever they hold, so only reviewed cues
// pass their times to the worker. A locked cue whose state is not text sends the empty text. index
// is the cue's position in the list.
JsonList review_mark_rows(const JsonList& cues) {
    JsonList rows;
    rows.reserve(cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const Json& cue = cues[i];
        const bool locked = is_true(field(cue, "reviewed"));
        const Json& state = field(cue, "state");
        rows.push_back(Json{{"index", i},
                            {"text", field(cue, "text")},
                            {"state", locked ? (state.is_string() ? state : Json("")) : Json("pending")},
                            {"time", locked ? field(cue, "time") : Json()}});
    }
    return rows;
}

Json reference_request(const Json& track, const std::filesystem::path& lyrics_file,
                       const std::filesystem::path& output_folder) {
    const Json& reference = field(track, "reference");
    // artist is always text; reference is the track's own value whenever the key exists, even
    // null, and an empty object otherwise.
    return Json{{"artist", std::string(cue_json::text_or_empty(field(track, "artist")))},
                {"audio", field(track, "media")},
                {"language", field(track, "language")},
                {"lockIdentity", field(track, "referenceIdentity")},
                {"locks", review_mark_rows(normalise_cues(track))},
                {"lrc", lyrics_file.string()},
                {"output", output_folder.string()},
                {"reference", track.is_object() && track.contains("reference") ? reference : Json::object()},
                {"title", field(track, "title")}};
}

std::string expected_device_label(const WorkerRun& command) {
    // The device a result must report: "cuda" only when the environment sets RAVO_VIDEO_GPU to
    // "1". Commands built by video_worker_options never set that key, so they always expect "cpu".
    const auto gpu = command.environment.find("RAVO_VIDEO_GPU");
    return gpu != command.environment.end() && gpu->second == "1" ? "cuda" : "cpu";
}

// Holds its own shared state and job copy, so it may keep running after the step has moved on. It
// checks both stop tokens before each round and stops the wait as soon as its own token is
// cancelled.
asio::awaitable<void> publish_job_progress(std::shared_ptr<AppState> state, QueuedJob job, CancellationToken stop) {
    for (;;) {
        if (stop.is_cancelled() || job.token.is_cancelled()) co_return;
        const Json status = state->ai->ai_status_snapshot();
        const Json& progress = field(status, "progress");
        // Only an object is copied onto the track; emit_workflow_progress drops it once the job no
        // longer owns the track.
        if (progress.is_object()) emit_workflow_progress(*state, job, progress);
        if (co_await sleep_or_cancelled(stop, kRelayInterval)) co_return;
    }
}

asio::awaitable<JobStatus> run_reference_step(AppState& state, const QueuedJob& job, Json& track,
                                              const std::filesystem::path& work_folder,
                                              const std::filesystem::path& lyrics_file) {
    const std::string mode(cue_json::text_or_empty(field(track, "alignmentMode")));
    // Only "video" turns on video mode; "reference" takes this same step without it.
    const bool video = mode == "video";

    auto lyrics = lyrics_for_worker(cue_json::text_or_empty(field(track, "originalLrc")));
    if (!lyrics) co_return step_error(std::move(lyrics.error()));
    // The lyrics file is written into the work folder, outside the run folder, so every run of the
    // track shares it.
    if (auto written = write_plain_file(lyrics_file, *lyrics); !written) co_return step_error(std::move(written.error()));

    // For example, now_ms 5000 and job id "0a1b2c3d4e" give reference-5000-0a1b2c3d; a shorter id
    // is used whole.
    const std::filesystem::path run_folder =
        work_folder / ("reference-" + std::to_string(now_ms()) + "-" + job.job_id.substr(0, 8));
    const auto request_file = run_folder / "request.json";
    // The request names run_folder as its output, which is where the result is read from below.
    Json request = reference_request(track, lyrics_file, run_folder);
    {
        std::error_code ec;
        std::filesystem::create_directories(run_folder, ec);
        if (ec) co_return step_error(platform::error_text(ec));
    }
    if (auto written = write_json_atomic(request_file, request); !written) {
        co_return step_error(std::move(written.error()));
    }

    // The AI manager path is taken only in video mode with a manager that reports a delivery;
    // every other case builds the command from the local engine configuration.
    const bool ai_pack = video && state.ai && state.ai->delivery();
    std::string run_device = "cpu";
    WorkerRun command;
    if (ai_pack) {
        // The relay owns what it touches: it may still be in a round when
        // the step goes on. On a strand: its waits race a timer against the
        // stop, whose two ends must not complete on two threads at once.
        CancellationToken relay_stop = job.token.child();
        asio::co_spawn(asio::make_strand(*state.blocking),
                       publish_job_progress(state.shared_from_this(), job, relay_stop), asio::detached);
        std::string preference;
        {
            std::lock_guard lock(state.store_mutex);
            // Read under the store lock because the settings live in the shared store.
            preference = cue_json::text_or_empty(field(state.store.settings, "aiDevice"));
        }
        auto started = co_await start_ai_worker(state.ai, request_file, preference, job.token);
        // The relay covers only the wait for the worker to start; relay_stop is a child of the job
        // token, so cancelling the job also ends it.
        relay_stop.cancel();
        if (!started) co_return step_error(std::move(started.error()));
        command = std::move(started->run);
        // The device the manager chose; only "cuda" allows the CPU retry below.
        run_device = started->device;
    } else {
        auto options = video_worker_options(state.runtime_dir, request_file, video);
        if (!options) co_return step_error(std::move(options.error()));
        command = std::move(*options);
    }
    // Not const, because a CPU retry changes it.
    std::string expected_device = expected_device_label(command);

    // The cache is searched on the blocking pool by work folder, command, request and mode;
    // cached.identity, when present, lets a new result be recorded below.
    auto cached = co_await run_blocking(
        state, [&work_folder, &command, &request, &mode] {
            return find_cached_reference_result(work_folder, command, request, mode);
        });
    Json result;
    std::filesystem::path used_folder = run_folder;
    const bool reused = cached.reused.has_value();
    if (reused) {
        result = std::move(cached.reused->result);
        used_folder = cached.reused->folder;
    } else {
        emit_workflow_progress(state, job,
                               make_progress_record("reading_video_lyrics", "Đang đọc lời trong video", std::nullopt,
                                                    std::nullopt, "files"));
        const double duration = json_number(field(track, "duration"));
        auto ran = co_await run_watched(state, job, command, run_folder, duration, work_folder / "reference.log");
        if (!ran) {
            // Only a failed, uncancelled AI-manager run on cuda is retried; any other failure,
            // local engine runs included, is returned as it came.
            if (!ai_pack || run_device != "cuda" || job.token.is_cancelled()) co_return std::unexpected(std::move(ran.error()));
            // The GPU run failed: once more on the CPU, into a folder of its own.
            state.ai->fall_back_to_cpu();
            // For example, reference-5000-0a1b2c3d becomes the sibling
            // reference-5000-0a1b2c3d-cpu, keeping the failed run's files apart.
            const auto cpu_folder = run_folder.parent_path() / (run_folder.filename().string() + "-cpu");
            // The request is rewritten before the restart because the output folder travels in the
            // request file.
            request["output"] = cpu_folder.string();
            if (auto written = write_json_atomic(request_file, request); !written) {
                co_return step_error(std::move(written.error()));
            }
            emit_workflow_progress(
                state, job, make_progress_record("cpu_fallback", "Đang căn bằng CPU", std::nullopt, std::nullopt, "files"));
            auto restarted = co_await start_ai_worker(state.ai, request_file, "cpu", job.token);
            if (!restarted) co_return step_error(std::move(restarted.error()));
            run_device = "cpu";
            // Changed so the device check below matches the retried run.
            expected_device = "cpu";
            auto rerun = co_await run_watched(state, job, std::move(restarted->run), cpu_folder, duration,
                                              work_folder / "reference-cpu.log");
            if (!rerun) co_return std::unexpected(std::move(rerun.error()));
            used_folder = cpu_folder;
        }
        auto read = co_await run_blocking(
            state, [file = used_folder / "app-result.json"] { return read_worker_json(file, kReferenceFileLimit); });
        if (!read) co_return step_error(std::move(read.error()));
        result = std::move(*read);
    }

    // A GPU run whose own preparation did not hold: later jobs use the CPU.
    if (ai_pack && run_device == "cuda" && !is_true(field(result, "gpu_preparation"))) state.ai->fall_back_to_cpu();

    // Runs on the blocking pool; track, result and expected_device are captured by reference and
    // stay alive because the coroutine waits for it.
    auto merged = co_await run_blocking(state, [&track, &result, &expected_device, video] {
        return check_and_merge(track, result, expected_device, video);
    });
    if (!merged) co_return step_error(std::move(merged.error()));

    // Only a freshly run result is recorded, and only when the cache lookup produced an identity.
    if (cached.identity && !reused) {
        auto recorded = co_await run_blocking(state, [&] {
            return record_reference_result(state.runtime_dir, work_folder, request_file, request, *cached.identity, result,
                                           used_folder);
        });
        if (!recorded) co_return step_error(std::move(recorded.error()));
    }

    // Computed before the merged cues are moved into the track: an approved track stays approved
    // only if every merged cue is reviewed and none is pending; otherwise it returns to review.
    const bool approved = is_true(field(track, "approved")) && all_marks_reviewed(merged->final_cues);
    track["cues"] = std::move(merged->final_cues);
    track["proposalCues"] = std::move(merged->proposal_cues);
    track["duration"] = field(result, "duration");
    track["review"] = field(result, "rows");
    // For example, revision 3 becomes 4; a non-finite revision becomes null.
    track["alignmentRevision"] = finite_or_null(json_number(field(track, "alignmentRevision")) + 1);
    track["referenceIdentity"] = field(result, "identity");
    track["referenceReport"] = reference_report(result, used_folder, reused);
    track["approved"] = approved;
    track["status"] = approved ? "ready" : "review";
    // Only `track` in memory changes here; run_track_job writes it in its final checkpoint.
    track["workflowTiming"]["resultReused"] = reused;
    co_return JobStatus{};
}

}  // namespace veldra
