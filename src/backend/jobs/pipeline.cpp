/*
 * Runs one queued job against its track. The track is read under the store lock, its
 * workflowTiming is restarted and saved, and a work folder under the library's "songs" folder is
 * made. Media is then downloaded unless the track already names some, and an align job also runs
 * either the reference step or the aligner step. Each stage writes the track through
 * save_job_track, so a job that has lost its track stops at that checkpoint's error instead of
 * overwriting a newer job's state. The last save clears the progress record and closes the timing
 * as "completed".
 */
#include "backend/jobs/pipeline.hpp"

#include <cmath>
#include <mutex>
#include <system_error>

#include "backend/contracts/cue_json.hpp"
#include "backend/jobs/aligner_step.hpp"
#include "backend/jobs/download_step.hpp"
#include "backend/jobs/job_queue.hpp"
#include "backend/core/progress.hpp"
#include "backend/jobs/reference_step.hpp"
#include "backend/store/library.hpp"
#include "backend/util/files.hpp"
#include "backend/util/text.hpp"
#include "platform/files.hpp"

namespace veldra {

namespace {

using cue_json::field;
using cue_json::is_true;

// Timing fields hold null rather than NaN or infinity, which a JSON number cannot carry, so an
// unusable figure, such as a difference taken from a non-finite queuedAt, is stored as null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(); }

// Wraps a plain message as a WorkerError with no further detail, the form run_track_job's early
// returns use for any failure that is not a worker's.
std::unexpected<WorkerError> job_error(std::string message) {
    return std::unexpected<WorkerError>(Error{std::move(message), {}});
}

std::unexpected<WorkerError> job_error(Error error) { return std::unexpected<WorkerError>(std::move(error)); }

// The id names a folder under "songs": one ordinary name, and text that the
// track can store as a path.
bool usable_folder_name(std::string_view id) {
    // Refuses the empty name and "." or "..", which would name the songs folder or its parent. Any
    // name holding a slash, backslash or NUL is refused too; the view is built with length 3 so
    // the NUL is part of the set. Bytes that are not valid UTF-8 are also refused.
    return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == id.npos &&
           is_valid_utf8(id);
}

}  // namespace

// An empty list passes because the loop finds nothing to refuse; a non-object entry, or a cue
// whose state is "pending", fails even when marked reviewed.
bool all_marks_reviewed(const JsonList& cues) {
    for (const auto& cue : cues) {
        if (!cue.is_object() || !is_true(field(cue, "reviewed")) || cue_json::is_text(field(cue, "state"), "pending")) {
            return false;
        }
    }
    return true;
}

// Does no checking of its own; run_track_job tests the id with usable_folder_name before calling
// this.
std::filesystem::path track_work_folder(const AppState& state, std::string_view track_id) {
    return state.library / "songs" / std::string(track_id);
}

asio::awaitable<JobStatus> run_track_job(AppState& state, const QueuedJob& job) {
    Json track;
    {
        // The lock is held only for this read; later writes go through save_job_track, so the
        // download and alignment run without the store lock.
        std::lock_guard store_lock(state.store_mutex);
        auto got = get_track(state.store.connection, job.track_id);
        if (!got) co_return job_error(std::move(got.error()));
        if (!*got) co_return job_error("Không tìm thấy bài.");
        track = std::move(**got);
    }

    // For example, queuedAt 10000 and a start at 12500 ms give queueSeconds 2.5; if the stored
    // figure is not finite, queuedAt and queueSeconds both become null.
    const double queued_at = json_number(field(field(track, "workflowTiming"), "queuedAt"));
    const std::uint64_t started_at = now_ms();
    // The whole record is replaced, so figures left by an earlier run of the same track do not
    // carry over; download and alignment seconds start at 0 for later stages to fill in.
    track["workflowTiming"] = Json{{"queuedAt", finite_or_null(queued_at)},
                                   {"startedAt", started_at},
                                   {"queueSeconds", finite_or_null((static_cast<double>(started_at) - queued_at) / 1000)},
                                   {"downloadSeconds", 0},
                                   {"alignmentSeconds", 0},
                                   {"mediaReused", false},
                                   {"totalSeconds", nullptr},
                                   {"completedAt", nullptr}};
    // This first checkpoint also ends a job that was cancelled, or whose track went to a newer
    // job, before any folder is made.
    if (auto saved = save_job_track(state, job, track); !saved) co_return job_error(std::move(saved.error()));

    // Ids come from the library; one that would lead outside "songs" or
    // cannot be stored as path text is refused before any file is made.
    if (!usable_folder_name(job.track_id)) co_return job_error("Thư mục của bài không hợp lệ.");
    const auto work_folder = track_work_folder(state, job.track_id);
    // The full path, library part included, must be valid UTF-8 as well, since it is kept as text.
    if (!is_valid_utf8(work_folder.string())) co_return job_error("Thư mục của bài không hợp lệ.");
    {
        std::error_code ec;
        std::filesystem::create_directories(work_folder, ec);
        if (ec) co_return job_error(platform::error_text(ec));
    }

    // A track that already names media skips the download and records mediaReused, so a "download"
    // job then only sets the status below.
    if (cue_json::non_empty_text(field(track, "media"))) {
        track["workflowTiming"]["mediaReused"] = true;
    } else {
        auto downloaded = co_await run_download_step(state, job, track, work_folder);
        if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    }

    // Any kind other than "align" ends after the media: the track becomes "ready" when approved,
    // else "review".
    if (job.kind != "align") {
        track["status"] = is_true(field(track, "approved")) ? "ready" : "review";
    } else {
        const std::uint64_t align_start = now_ms();
        track["status"] = "aligning";
        track["workflowProgress"] =
            make_progress_record("preparing_runtime", "Đang chuẩn bị bộ AI", std::nullopt, std::nullopt, "files");
        // The aligning status and the preparing record are saved before the long step, so a failed
        // checkpoint stops the job before any worker starts.
        if (auto saved = save_job_track(state, job, track); !saved) co_return job_error(std::move(saved.error()));

        const auto lyrics_file = work_folder / "original.lrc";
        const Json& mode = field(track, "alignmentMode");
        // Both "video" and "reference" modes take the reference step; any other mode, or none,
        // takes the aligner step.
        const bool reference = cue_json::is_text(mode, "video") || cue_json::is_text(mode, "reference");
        auto aligned = reference ? co_await run_reference_step(state, job, track, work_folder, lyrics_file)
                                 : co_await run_aligner_step(state, job, track, work_folder, lyrics_file);
        if (!aligned) co_return std::unexpected(std::move(aligned.error()));
        // Covers the whole alignment step; for example, 90000 ms gives 90.
        track["workflowTiming"]["alignmentSeconds"] =
            finite_or_null((static_cast<double>(now_ms()) - static_cast<double>(align_start)) / 1000);
    }

    track["workflowProgress"] = nullptr;
    // The steps may have changed status, cues and timing on `track`; all of it reaches the store
    // in this one last save.
    track["workflowTiming"] = workflow_timing(track["workflowTiming"], "completed");
    if (auto saved = save_job_track(state, job, track); !saved) co_return job_error(std::move(saved.error()));
    co_return JobStatus{};
}

}  // namespace veldra
