#pragma once
// The aligner program's pass over a track: it proposes a time for every
// lyric line, the proposal is checked strictly against the track's own
// lyrics and merged without touching the marks the user locked.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/core/app_state.hpp"
#include "backend/jobs/pipeline.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// The most read from "aligned.lrc" or "aligned.alignment.json", and the most
// kept as the track's "review": a real result is a line per lyric line, tens
// of KB; far more can only slow every later read of the library.
inline constexpr std::size_t kAlignerFileLimit = std::size_t{4} << 20;

// {"index","proposed_time","text"} for each timed row, in order.
JsonList proposal_rows(const JsonList& rows);

// The aligner's command line for this track.
std::vector<std::string> aligner_arguments(const AppState& state, const Json& track,
                                           const std::filesystem::path& lyrics_file,
                                           const std::filesystem::path& work_folder);

// Reads "aligned.lrc" and "aligned.alignment.json" from the work folder,
// checks them against the track's lyrics and merges them into `track`
// ("cues", "proposalCues", "alignmentRevision", "duration", "review",
// "approved", "status"). On failure `track` is unchanged.
Status apply_aligner_output(Json& track, const std::filesystem::path& work_folder);

// Writes the lyrics file, runs the aligner and applies its output.
asio::awaitable<JobStatus> run_aligner_step(AppState& state, const QueuedJob& job, Json& track,
                                            const std::filesystem::path& work_folder,
                                            const std::filesystem::path& lyrics_file);

}  // namespace veldra
