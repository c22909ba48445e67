#include "backend/jobs/job_queue.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>

#include "backend/contracts/cue_json.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/core/snapshot.hpp"
#include "backend/jobs/pipeline.hpp"
#include "backend/store/library.hpp"
#include "backend/util/files.hpp"

namespace veldra {

namespace {

using cue_json::field;

constexpr const char* kTrackNotFound = "Không tìm thấy bài.";
constexpr const char* kTrackBusy = "Bài đang được xử lý.";
constexpr const char* kQueueClosed = "Hàng đợi đã đóng.";
constexpr const char* kStopped = "Đã dừng.";

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(); }

// Under both locks: the job still owns its track.
bool owns_track_locked(const AppState& state, const QueuedJob& job) {
    auto entry = state.running_jobs.find(job.track_id);
    return entry != state.running_jobs.end() && entry->second.job_id == job.job_id && !job.token.is_cancelled();
}

// How often a failure record the store refused (a full disk) is tried again.
constexpr auto kFailureRetryInterval = std::chrono::seconds(2);

// A failed job's record for its track, kept until the store takes it.
class FailureRecord {
public:
    explicit FailureRecord(const WorkerError& error) {
        const auto* failure = std::get_if<WorkerFailure>(&error);
        patch_ = Json{{"status", "error"},
                      {"workflowProgress", nullptr},
                      {"error", worker_error_message(error)},
                      {"failure", failure ? failure->detail : Json()}};
    }

    // Whether nothing is left to write: the record is saved, or the track is
    // gone or no longer the job's (another job or a cancel keeps what they
    // wrote). False while the store fails.
    bool settle(AppState& state, const QueuedJob& job) {
        Json track;
        {
            std::lock_guard store_lock(state.store_mutex);
            auto got = get_track(state.store.connection, job.track_id);
            if (!got) return false;
            if (!*got) return true;
            track = std::move(**got);
        }
        // The timing ends when the job did, not when the store let it be written.
        if (!patch_.contains("workflowTiming")) {
            patch_["workflowTiming"] = workflow_timing(field(track, "workflowTiming"), "failed");
        }
        merge_json_object(track, patch_);
        auto saved = save_job_track(state, job, track);
        return saved || saved.error().message == kStopped;
    }

private:
    Json patch_;
};

void release_entry(AppState& state, const QueuedJob& job) {
    std::lock_guard jobs_lock(state.running_jobs_mutex);
    auto entry = state.running_jobs.find(job.track_id);
    if (entry != state.running_jobs.end() && entry->second.job_id == job.job_id) state.running_jobs.erase(entry);
}

// Until its failure is recorded the job keeps its track: the track stays
// busy and its cancel still works, and no restart is needed once the store
// takes writes again.
asio::awaitable<void> retry_failure(std::shared_ptr<AppState> state, QueuedJob job, FailureRecord record) {
    while (!co_await sleep_or_cancelled(job.token, kFailureRetryInterval)) {
        if (record.settle(*state, job)) break;
    }
    release_entry(*state, job);
}

asio::awaitable<void> run_queued_job(const std::shared_ptr<AppState>& state, const QueuedJob& job) {
    // A cancel that reached the job while it waited skips it.
    if (!job.token.is_cancelled()) {
        JobStatus result;
        try {
            result = co_await run_track_job(*state, job);
        } catch (const std::exception& ex) {
            // A fault in one job must not end the task that runs all of them.
            result = std::unexpected(WorkerError(Error{ex.what(), {}}));
        }
        if (!result && !state->shutdown.is_cancelled() && !job.token.is_cancelled()) {
            FailureRecord record(result.error());
            if (!record.settle(*state, job)) {
                asio::co_spawn(co_await asio::this_coro::executor, retry_failure(state, job, std::move(record)),
                               asio::detached);
                co_return;
            }
        }
    }
    release_entry(*state, job);
}

// Closes the queue when the task ends, however it ends, so later enqueues
// learn that nobody will run their job.
struct CloseOnExit {
    UnboundedQueue<QueuedJob>& queue;
    ~CloseOnExit() { queue.close(); }
};

}  // namespace

Result<QueuedJob> queue_track_locked(AppState& state, std::string_view id, Json& track, std::string_view kind) {
    if (track_busy(track)) return fail(kTrackBusy);
    QueuedJob job{std::string(id), std::string(kind), fresh_uuid(), state.shutdown.child()};
    const std::uint64_t order = ++state.store.job_order_counter;
    merge_json_object(track, Json{{"jobKind", job.kind},
                                  {"jobQueuedOrder", order},
                                  {"status", "queued"},
                                  {"error", nullptr},
                                  {"failure", nullptr},
                                  {"workflowProgress", {{"stage", "queued"}, {"label", kQueuedLabel}}},
                                  {"workflowTiming", {{"queuedAt", now_ms()}, {"totalSeconds", nullptr}}}});
    VD_TRY(save_track(state.store.connection, track));
    return job;
}

Status start_queued_job_locked(AppState& state, QueuedJob job) {
    std::lock_guard jobs_lock(state.running_jobs_mutex);
    state.running_jobs.insert_or_assign(job.track_id, RunningJob{job.job_id, job.token});
    // Sent while the order number is still ours, so the queue runs jobs
    // in the order their tracks record. The queue never blocks.
    if (!state.job_queue->push(std::move(job))) return fail(kQueueClosed);
    return {};
}

Status enqueue_track_job(AppState& state, std::string_view id, std::string_view kind) {
    {
        std::lock_guard store_lock(state.store_mutex);
        auto track = get_track(state.store.connection, id);
        if (!track) return fail(std::move(track.error()));
        if (!*track) return fail(kTrackNotFound);
        auto job = queue_track_locked(state, id, **track, kind);
        if (!job) return fail(std::move(job.error()));
        VD_TRY(start_queued_job_locked(state, std::move(*job)));
    }
    broadcast_state(state);
    return {};
}

Status cancel_track_job(AppState& state, std::string_view id) {
    {
        std::lock_guard store_lock(state.store_mutex);
        auto& db = state.store.connection;
        auto track = get_track(db, id);
        if (!track) return fail(std::move(track.error()));
        if (!*track) return fail(kTrackNotFound);
        std::lock_guard jobs_lock(state.running_jobs_mutex);
        if (auto entry = state.running_jobs.find(std::string(id)); entry != state.running_jobs.end()) {
            entry->second.token.cancel();
        }
        // A job that has already saved its result keeps it: the cancel came
        // too late to stop anything. A busy track is stopped whether or not a
        // job is still behind it (its job's last write was refused): left
        // busy, the next start would run it again.
        if (track_busy(**track)) {
            merge_json_object(**track,
                              Json{{"status", "cancelled"},
                                   {"workflowProgress", nullptr},
                                   {"error", nullptr},
                                   {"workflowTiming", workflow_timing(field(**track, "workflowTiming"), "cancelled")}});
            VD_TRY(save_track(db, **track));
        }
    }
    broadcast_state(state);
    return {};
}

Status requeue_interrupted_tracks(AppState& state, const std::vector<Json>& tracks) {
    for (const auto& track : tracks) {
        const auto id_field = track.find("id");
        const std::string id = id_field != track.end() && id_field->is_string() ? id_field->get<std::string>() : "";
        const std::string kind = text_or_empty(track, "jobKind");
        // The interruption and the new queued state are committed together:
        // a kill between two commits would leave the track at the error for
        // good, no longer busy, so no later start would queue it again. The
        // clients are still shown the interruption first.
        std::optional<StateMessage> shown;
        {
            std::lock_guard lock(state.store_mutex);
            auto& db = state.store.connection;
            std::optional<QueuedJob> job;
            VD_TRY(with_immediate_transaction(db, [&]() -> Status {
                auto stored = get_track(db, id);
                if (!stored) return fail(std::move(stored.error()));
                if (!*stored) return fail("Không tìm thấy bài.");
                merge_json_object(**stored, Json{{"status", "error"}, {"error", "Lượt trước bị gián đoạn."}});
                VD_TRY(save_track(db, **stored));
                if (auto message = read_state_message_locked(state)) shown = std::move(*message);
                auto queued = queue_track_locked(state, id, **stored, kind.empty() ? "align" : kind);
                if (!queued) return fail(std::move(queued.error()));
                job = std::move(*queued);
                return {};
            }));
            VD_TRY(start_queued_job_locked(state, std::move(*job)));
        }
        if (shown && !state.shutdown.is_cancelled()) send_state_message(state, std::move(*shown));
        broadcast_state(state);
    }
    return {};
}

Status save_job_track(AppState& state, const QueuedJob& job, const Json& track) {
    if (job.token.is_cancelled() || state.shutdown.is_cancelled()) return fail(kStopped);
    {
        std::lock_guard store_lock(state.store_mutex);
        std::lock_guard jobs_lock(state.running_jobs_mutex);
        if (!owns_track_locked(state, job)) return fail(kStopped);
        VD_TRY(save_track(state.store.connection, track));
    }
    broadcast_state(state);
    return {};
}

void emit_workflow_progress(AppState& state, const QueuedJob& job, const Json& record) {
    if (job.token.is_cancelled() || state.shutdown.is_cancelled()) return;
    {
        std::lock_guard store_lock(state.store_mutex);
        std::lock_guard jobs_lock(state.running_jobs_mutex);
        if (!owns_track_locked(state, job)) return;
        auto track = get_track(state.store.connection, job.track_id);
        if (track && *track) {
            (**track)["workflowProgress"] = record;
            // A progress record is soon replaced by the next or by the job's
            // end, which waits for the disk; this one need not, with every
            // request waiting on the store lock meanwhile. A record that
            // cannot be stored is dropped, as a failed save is.
            if (auto relaxed = RelaxedCommits::begin(state.store.connection)) {
                (void)save_track(state.store.connection, **track);
            }
        }
    }
    // Progress comes as fast as the program prints it: one snapshot serves
    // every record stored while the previous one was being built.
    request_broadcast(state);
}

Json workflow_timing(const Json& current, std::string_view outcome) {
    const std::uint64_t now = now_ms();
    const double end = static_cast<double>(now);
    Json timing = current.is_object() ? current : Json::object();
    const double started = json_number(field(timing, "startedAt"));
    const double processing = started > 0 ? (end - started) / 1000 : 0.0;
    double total = (end - json_number(field(timing, "queuedAt"))) / 1000;
    if (total < 0) total = 0;
    const bool within = total <= 30;
    merge_json_object(timing, Json{{"completedAt", now},
                                   {"outcome", outcome},
                                   {"totalSeconds", finite_or_null(total)},
                                   {"processingSeconds", finite_or_null(processing)},
                                   {"elapsedWithin30Seconds", within},
                                   {"within30Seconds", outcome == "completed" && within}});
    return timing;
}

asio::awaitable<void> run_job_queue(std::shared_ptr<AppState> state) {
    auto& queue = *state->job_queue;
    CloseOnExit closer{queue};
    auto wake = std::make_shared<Notify>(co_await asio::this_coro::executor);
    auto on_shutdown = state->shutdown.on_cancel([wake] { wake->notify(); });
    for (;;) {
        if (state->shutdown.is_cancelled() || queue.closed()) co_return;
        if (auto job = queue.try_pop()) {
            co_await run_queued_job(state, *job);
            continue;
        }
        if (queue.arm(wake)) co_await wake->wait();
    }
}

}  // namespace veldra
