#pragma once
// The backend's one job queue: tracks queued by the routes and start-up run
// one at a time, in queue order, and a job writes its track only while it
// still owns it.
#include <memory>
#include <string_view>
#include <vector>

#include "backend/core/app_state.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr std::string_view kQueuedLabel = "Đang chờ xử lý";

// Queues a "download" or "align" job for the track: "Không tìm thấy bài.",
// "Bài đang được xử lý." for a busy track, "Hàng đợi đã đóng." once the job
// task has ended (the track then stays saved as queued for the next start).
Status enqueue_track_job(AppState& state, std::string_view id, std::string_view kind);

// The two halves of the above for a caller that holds the store lock and
// writes more in the same transaction: the first marks `track` queued and
// saves it (inside the caller's transaction), the second, once that is
// committed, hands the job to the queue. No broadcast.
Result<QueuedJob> queue_track_locked(AppState& state, std::string_view id, Json& track, std::string_view kind);
Status start_queued_job_locked(AppState& state, QueuedJob job);

// Stops the track's queued or running job. A busy track is marked
// "cancelled", also when no job is left behind it; a finished track keeps its
// result, and a track with nothing to stop stays as it is. The state is
// broadcast in every case but an error.
Status cancel_track_job(AppState& state, std::string_view id);

// Marks each interrupted track "Lượt trước bị gián đoạn." and queues it again
// with its own job kind, in the order given.
Status requeue_interrupted_tracks(AppState& state, const std::vector<Json>& tracks);

// The checkpoint through which a job saves its whole track; "Đã dừng." once
// the job is cancelled, shut down or its track belongs to a newer job.
Status save_job_track(AppState& state, const QueuedJob& job, const Json& track);

// Stores `record` as the track's "workflowProgress" while the job owns the
// track; dropped otherwise. Never fails.
void emit_workflow_progress(AppState& state, const QueuedJob& job, const Json& record);

// The finished "workflowTiming": end time, outcome ("completed", "failed",
// "cancelled") and the durations measured from "queuedAt" and "startedAt".
Json workflow_timing(const Json& current, std::string_view outcome);

// The job task: runs queued jobs one at a time until shutdown or until the
// queue is closed.
asio::awaitable<void> run_job_queue(std::shared_ptr<AppState> state);

}  // namespace veldra
