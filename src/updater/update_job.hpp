#pragma once
// The staged update folder's job record, checked: where the application and
// the data home are, and that the folder sits where the backend stages
// updates.
#include <filesystem>

#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

struct UpdateJob {
    std::filesystem::path root;  // canonical application folder
    Json job;                    // "job.json" as read
    std::filesystem::path data;  // canonical data home
};

// True when `path` itself is a symbolic link; any error counts as false.
bool is_symlink(const std::filesystem::path& path);

Result<UpdateJob> read_update_job(const std::filesystem::path& staged);

}  // namespace veldra
