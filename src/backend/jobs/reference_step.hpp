#pragma once
// The alignment step of a track in "video" or "reference" mode: a reference
// worker (the AI pack's, or the reference engine set up on the machine)
// reads the timing from the karaoke video or the chosen reference. A run
// over inputs that are provably unchanged reuses the last verified result.
#include <filesystem>
#include <memory>
#include <string>

#include "backend/core/app_state.hpp"
#include "backend/jobs/pipeline.hpp"
#include "backend/process/worker.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// The most read from a worker's "app-result.json" (and the cached report),
// and the most kept as the track's "review": a real result is a row per
// lyric line, tens of KB.
inline constexpr std::size_t kReferenceFileLimit = std::size_t{4} << 20;
inline constexpr std::string_view kOutsideChosenMode = "Engine trả kết quả ngoài chế độ đã chọn.";

// One row per cue for the worker: only locked marks carry their state and
// time, the others are "pending" with no time.
JsonList review_mark_rows(const JsonList& cues);

// The "request.json" a reference worker reads.
Json reference_request(const Json& track, const std::filesystem::path& lyrics_file,
                       const std::filesystem::path& output_folder);

// "cuda" only when the command's environment holds "RAVO_VIDEO_GPU" = "1".
std::string expected_device_label(const WorkerRun& command);

// While the AI pack worker is prepared, its install progress is shown on the
// track every 500 ms; ends once `stop` (or the job's token) is cancelled.
asio::awaitable<void> publish_job_progress(std::shared_ptr<AppState> state, QueuedJob job, CancellationToken stop);

// Writes the lyrics file and the request, finds or runs the worker, checks
// and merges its result into `track` ("cues", "proposalCues", "duration",
// "review", "alignmentRevision", "referenceIdentity", "referenceReport",
// "approved", "status", "workflowTiming"."resultReused"). On failure
// `track` is unchanged.
asio::awaitable<JobStatus> run_reference_step(AppState& state, const QueuedJob& job, Json& track,
                                              const std::filesystem::path& work_folder,
                                              const std::filesystem::path& lyrics_file);

}  // namespace veldra
