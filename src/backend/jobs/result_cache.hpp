#pragma once
// The track's last verified reference result, kept so that a job whose
// inputs are provably the same reuses it instead of running the worker for
// up to two hours, and the checks that let a fresh result be kept.
#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/process/worker.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr std::string_view kResultCacheFile = "video-result-cache-native.json";
inline constexpr std::string_view kInputsChanged =
    "Video, LRC hoặc bộ AI đã đổi trong lúc căn. Mốc đã duyệt được giữ lại; hãy căn lại.";
inline constexpr std::string_view kResultForOtherInputs = "Kết quả không khớp video và LRC đang dùng.";

struct ReusedResult {
    Json result;
    std::filesystem::path folder;
};

struct CachedReference {
    std::optional<Json> identity;
    std::optional<ReusedResult> reused;
};

// The run's identity (none when the run has none or it cannot be made) and,
// when the cache names a report made for exactly that identity and left
// untouched since, that report. Never fails. Blocking.
CachedReference find_cached_reference_result(const std::filesystem::path& work_folder, const WorkerRun& command,
                                             const Json& request, std::string_view mode);

// After a fresh run: the inputs must be what they were before it, and the
// result must be made for this audio and these lyrics; then the run is
// recorded for reuse (a failed write only loses the reuse). Blocking.
Status record_reference_result(const std::filesystem::path& runtime_dir, const std::filesystem::path& work_folder,
                               const std::filesystem::path& request_file, const Json& request, const Json& identity,
                               const Json& result, const std::filesystem::path& run_folder);

}  // namespace veldra
