/*
 * Fetches a track's media from its YouTube link with the downloader in the runtime folder and
 * records the result on the track. plan_download derives the output file, its .info.json and the
 * full command line from the track's alignmentMode. run_download_step checkpoints the track as
 * downloading, clears old outputs and runs the downloader, feeding each output line through
 * parse_download_progress_line into a ProgressThrottle. The progress template makes the downloader
 * print marker lines that download_progress_record turns into byte counts. After the run the media
 * must be a plain file, and the metadata is read before media, duration, title and timing are
 * saved.
 */
#include "backend/jobs/download_step.hpp"

#include <cmath>
#include <system_error>

#include "backend/contracts/cue_json.hpp"
#include "backend/jobs/job_queue.hpp"
#include "backend/core/progress.hpp"
#include "backend/util/files.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace {

using cue_json::field;

// Handed to the worker run as its timeout: fifteen minutes.
constexpr std::chrono::seconds kDownloadTimeout{900};
// Best mp4 video no taller than 720 plus m4a audio to merge, or a single mp4 up to 720 when no
// such pair exists.
constexpr std::string_view kVideoFormat =
    "bestvideo[height<=720][ext=mp4]+bestaudio[ext=m4a]/best[height<=720][ext=mp4]";
// Each progress line carries the marker, the downloaded bytes, a colon and the total, or the
// estimate when no total is known.
constexpr std::string_view kProgressTemplate =
    "download:VELDRA_DOWNLOAD:%(progress.downloaded_bytes)s:%(progress.total_bytes,progress.total_bytes_estimate)s";

// A duration or timing that is not finite is stored as null, since JSON cannot hold it.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(); }

std::unexpected<WorkerError> step_error(Error error) { return std::unexpected<WorkerError>(std::move(error)); }

// A file in place: not a folder, not a link that could point anywhere, and
// not a FIFO or device that whoever opens it next would wait on.
bool plain_file_present(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so even a link to a regular file counts as absent;
    // a failed status call also yields false.
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) && !ec;
}

}  // namespace

DownloadPlan plan_download(const AppState& state, const Json& track, const std::filesystem::path& work_folder) {
    DownloadPlan plan;
    // Any other alignmentMode, missing included, takes the audio path: audio.mp3 and
    // audio.info.json.
    plan.video = cue_json::is_text(field(track, "alignmentMode"), "video");
    const std::string stem = plan.video ? "video" : "audio";
    plan.media = work_folder / (stem + (plan.video ? ".mp4" : ".mp3"));
    plan.metadata = work_folder / (stem + ".info.json");

    const auto qjs = state.runtime_dir / platform::executable_name("qjs");
    auto& args = plan.arguments;
    // --ignore-config keeps configuration files outside these arguments from changing the run; the
    // cache lives under the library's worker folder.
    args = {"--ignore-config",
            "--cache-dir",
            (state.library / "worker" / "cache" / "yt-dlp").string(),
            "--no-playlist",
            "--newline",
            "--progress",
            "--progress-template",
            std::string(kProgressTemplate),
            "--no-js-runtimes",
            "--js-runtimes",
            "quickjs:" + qjs.string(),
            "--concurrent-fragments",
            "4",
            "--max-filesize",
            "1G",
            "--socket-timeout",
            "20",
            "--retries",
            "2",
            "--ffmpeg-location",
            state.runtime_dir.string(),
            "-f",
            plan.video ? std::string(kVideoFormat) : std::string("bestaudio")};
    // Video is merged into mp4 and audio extracted as mp3, matching the extension plan.media
    // already expects.
    if (plan.video) {
        args.insert(args.end(), {"--merge-output-format", "mp4"});
    } else {
        args.insert(args.end(), {"-x", "--audio-format", "mp3"});
    }
    // The link goes after "--", so no link text can pass for an option.
    args.insert(args.end(), {"--write-info-json", "-o", (work_folder / (stem + ".%(ext)s")).string(), "--",
                             std::string(cue_json::text_or_empty(field(track, "youtube")))});
    return plan;
}

std::optional<Json> download_progress_record(std::string_view line) {
    const auto at = line.find(kDownloadMarker);
    if (at == line.npos) return std::nullopt;
    std::string_view rest = line.substr(at + kDownloadMarker.size());
    // A second marker on the same line ends the first record there.
    rest = rest.substr(0, rest.find(kDownloadMarker));
    const auto colon = rest.find(':');
    if (colon == rest.npos) return std::nullopt;
    const auto after = rest.substr(colon + 1);
    const auto done = parse_float_literal(rest.substr(0, colon));
    // Anything after a further colon is cut off; with none, the rest is the total. For
    // "…VELDRA_DOWNLOAD:1024:4096" done is 1024 and total 4096.
    const auto total = parse_float_literal(after.substr(0, after.find(':')));
    // A count that is not a float literal drops the whole line rather than giving half a record.
    if (!done || !total) return std::nullopt;
    return make_progress_record("downloading", kDownloadLabel, *done, *total, "bytes");
}

void parse_download_progress_line(ProgressThrottle& progress, std::string_view line) {
    if (auto record = download_progress_record(line)) progress.offer(std::move(*record));
}

asio::awaitable<JobStatus> run_download_step(AppState& state, const QueuedJob& job, Json& track,
                                             const std::filesystem::path& work_folder) {
    const std::uint64_t download_start = now_ms();
    track["status"] = "downloading";
    track["workflowProgress"] = Json{{"label", kDownloadLabel}, {"stage", "downloading"}};
    // Saved before the long run so clients see the downloading state; a refused save ends the step
    // before the downloader starts.
    if (auto saved = save_job_track(state, job, track); !saved) co_return step_error(std::move(saved.error()));

    auto plan = plan_download(state, track, work_folder);
    // The downloader is given qjs as its JavaScript runtime, so it must be present before anything
    // is removed or run.
    if (!plain_file_present(state.runtime_dir / platform::executable_name("qjs"))) {
        co_return step_error(Error{"Thiếu bộ tải YouTube. Giải nén lại gói ứng dụng.", {}});
    }

    // What an earlier run left must not pass for this run's when the
    // downloader ends well without writing anything.
    for (const auto& path : {plan.media, plan.metadata}) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        // remove gives no error for an absent file; only a real failure stops the step.
        if (ec) co_return step_error(Error{platform::error_text(ec), {}});
    }

    // At most one record per 250 ms reaches emit_workflow_progress; the job is captured by value
    // for the callback.
    auto throttle = ProgressThrottle::create(co_await asio::this_coro::executor, kDownloadProgressInterval,
                                             [&state, job](const Json& record) { emit_workflow_progress(state, job, record); });
    WorkerRun run;
    run.program = state.runtime_dir / platform::executable_name("yt-dlp");
    run.arguments = std::move(plan.arguments);
    run.timeout = kDownloadTimeout;
    run.token = job.token;
    // The callback holds the throttle's shared pointer, not a reference to this frame.
    run.on_line = [throttle](const std::string& line) { parse_download_progress_line(*throttle, line); };
    auto ran = co_await run_job_process(state, job, std::move(run), work_folder / "download.log");
    // Called before the result is checked, so the throttle is finished on success and failure
    // alike.
    throttle->finish();
    if (!ran) co_return std::unexpected(std::move(ran.error()));

    // A downloader that exits well but leaves no plain media file still fails the step.
    if (!plain_file_present(plan.media)) co_return step_error(Error{"Tải video chưa hoàn tất.", {}});
    // The downloader's own record can run to MB; read it off the request threads.
    auto metadata = co_await run_blocking(state, [path = plan.metadata] { return read_worker_json(path, kDownloadInfoLimit); });
    if (!metadata) co_return step_error(std::move(metadata.error()));

    track["media"] = plan.media.string();
    track["duration"] = finite_or_null(json_number(field(*metadata, "duration")));
    const Json& title = field(*metadata, "title");
    // Only while the track's title is exactly "Bài mới" and the metadata title is non-empty text
    // is it replaced; any other title is kept.
    if (cue_json::is_text(field(track, "title"), "Bài mới") && cue_json::non_empty_text(title)) track["title"] = title;
    // Milliseconds since the step began over 1000: 12 500 ms gives 12.5.
    track["workflowTiming"]["downloadSeconds"] =
        finite_or_null((static_cast<double>(now_ms()) - static_cast<double>(download_start)) / 1000);
    // The final checkpoint, which also fails with the stop message once the job no longer owns its
    // track.
    if (auto saved = save_job_track(state, job, track); !saved) co_return step_error(std::move(saved.error()));
    co_return JobStatus{};
}

}  // namespace veldra
