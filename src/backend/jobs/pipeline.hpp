#pragma once
// The work of one queued job for one track: timing start, media (kept or
// downloaded), and for an align job the alignment stage, every change saved
// through the job's checkpoint.
#include <expected>
#include <filesystem>
#include <string_view>

#include "backend/core/app_state.hpp"
#include "backend/process/worker.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// A job's failure: a WorkerFailure keeps the run's detail for the track's
// "failure"; any other error carries its message alone.
using JobStatus = std::expected<void, WorkerError>;

// Every cue is an object, locked ("reviewed" true) and not "pending"; true
// for no cues.
bool all_marks_reviewed(const JsonList& cues);

// The folder that holds a track's job files: <library>/songs/<id>.
std::filesystem::path track_work_folder(const AppState& state, std::string_view track_id);

asio::awaitable<JobStatus> run_track_job(AppState& state, const QueuedJob& job);

}  // namespace veldra
