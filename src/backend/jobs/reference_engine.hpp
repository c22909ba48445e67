#pragma once
// The locally set-up reference engine described by "reference-engine.json"
// in the runtime folder, and the command that runs its workers.
#include <filesystem>
#include <optional>

#include "backend/process/worker.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr const char* kReferenceEngineMissing =
    "Chưa cài bộ căn tham chiếu. Chạy thiết lập runtime tham chiếu trên máy này.";

// The checked configuration, none when the engine is not set up, or a
// failure when the file is unreadable or its paths are not absolute.
Result<std::optional<Json>> load_reference_engine(const std::filesystem::path& runtime_dir);

// The command for one run of the engine on `request_file`: its reference
// worker, or in video mode the video reader the configuration selects with
// the features it switches on. A configuration whose reader and features do
// not go together fails with the rule it breaks. Token and worker
// environment are the caller's to add.
Result<WorkerRun> video_worker_options(const std::filesystem::path& runtime_dir,
                                       const std::filesystem::path& request_file, bool video_mode);

}  // namespace veldra
