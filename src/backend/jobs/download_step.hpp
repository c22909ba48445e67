#pragma once
// The media download: the track's YouTube link fetched with the downloader
// of the runtime folder, its byte progress shown on the track, and the file,
// duration and (for a new track) title stored.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/app_state.hpp"
#include "backend/jobs/pipeline.hpp"
#include "backend/core/progress.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr std::string_view kDownloadMarker = "VELDRA_DOWNLOAD:";
inline constexpr std::string_view kDownloadLabel = "Đang tải video";
// The most read from the ".info.json": the downloader's own record with every
// format and caption link, seldom beyond a couple of MB; only "duration" and
// "title" are taken from it.
inline constexpr std::size_t kDownloadInfoLimit = std::size_t{16} << 20;

// What the chosen mode downloads: "video" gives an mp4, anything else an mp3.
struct DownloadPlan {
    bool video = false;
    std::filesystem::path media;     // the file the run must leave
    std::filesystem::path metadata;  // its ".info.json"
    std::vector<std::string> arguments;
};
DownloadPlan plan_download(const AppState& state, const Json& track, const std::filesystem::path& work_folder);

// How often at most a downloader's progress is stored on its track.
inline constexpr std::chrono::milliseconds kDownloadProgressInterval{250};

// The progress record of one downloader output line; none for a line that
// is not a readable progress line.
std::optional<Json> download_progress_record(std::string_view line);

// The output-line callback's work: a progress line is offered to the track's
// "workflowProgress", stored a few times a second at most.
void parse_download_progress_line(ProgressThrottle& progress, std::string_view line);

// Writes "status", "workflowProgress", "media", "duration", "title" and
// "workflowTiming"."downloadSeconds" into `track` and checkpoints it.
asio::awaitable<JobStatus> run_download_step(AppState& state, const QueuedJob& job, Json& track,
                                             const std::filesystem::path& work_folder);

}  // namespace veldra
