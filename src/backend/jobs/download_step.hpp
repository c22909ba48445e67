#pragma once
// The media download: the track's YouTube link fetched with the downloader
// of the runtime folder, its byte progress shown on the track, and the file,
// duration and (for a new track) title stored.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/app_state.hpp"
#include "backend/jobs/pipeline.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr std::string_view kDownloadMarker = "VELDRA_DOWNLOAD:";
inline constexpr std::string_view kDownloadLabel = "Đang tải video";

// What the chosen mode downloads: "video" gives an mp4, anything else an mp3.
struct DownloadPlan {
    bool video = false;
    std::filesystem::path media;     // the file the run must leave
    std::filesystem::path metadata;  // its ".info.json"
    std::vector<std::string> arguments;
};
DownloadPlan plan_download(const AppState& state, const Json& track, const std::filesystem::path& work_folder);

// The progress record of one downloader output line; none for a line that
// is not a readable progress line.
std::optional<Json> download_progress_record(std::string_view line);

// The output-line callback's work: a progress line becomes the track's
// "workflowProgress".
void parse_download_progress_line(AppState& state, const QueuedJob& job, std::string_view line);

// Writes "status", "workflowProgress", "media", "duration", "title" and
// "workflowTiming"."downloadSeconds" into `track` and checkpoints it.
asio::awaitable<JobStatus> run_download_step(AppState& state, const QueuedJob& job, Json& track,
                                             const std::filesystem::path& work_folder);

}  // namespace veldra
