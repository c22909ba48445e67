#pragma once
// Everything a reference video run's result depends on, condensed into one
// JSON value: the media and lyrics, the language, the locked marks, and a
// fingerprint of the worker's program, environment and every source, model
// and package file it loads. Equal identities mean the result can be reused.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/process/worker.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr const char* kWorkerIdentityFormat = "veldra-native-exact-video-cache-v1";

// The identity of `run` on `request` (the run's "request.json" object), or
// none when results of this run are never reused (any mode but "video", any
// reader but the engine's own video workers). Fails when a file it depends on
// cannot be listed or read. Blocking: reads every dependency in full.
Result<std::optional<Json>> worker_cache_identity(const WorkerRun& run, const Json& request,
                                                  std::string_view alignment_mode);

// Appends the files under `folder` whose extension is exactly `extension`,
// depth first in listing order; links and "__pycache__" folders are skipped.
Status list_worker_files(const std::filesystem::path& folder, std::string_view extension,
                         std::vector<std::filesystem::path>& out);

// [[path text, SHA-256 hex], ...] in the order given; the first file that
// cannot be read ends it.
Result<Json> hash_file_list(const std::vector<std::filesystem::path>& files);

}  // namespace veldra
