#pragma once
// The process modes of the one executable.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/update_files.hpp"

namespace veldra {

enum class ProcessMode { UpdateApplier, Backend, Desktop };

ProcessMode choose_mode(const std::vector<std::string>& args);

// An update left half done by a crash is settled, whatever mode starts,
// unless a copy of the program runs. When that moved the running program
// away, the program now at its path is started in its place with `args`;
// an exit code comes back only when that start failed.
std::optional<int> recover_interrupted_update(const std::vector<std::string>& args);

// `program` when what stands at that path is no longer the running file
// `running` (and something stands there).
std::optional<std::filesystem::path> program_to_restart(const std::filesystem::path& program,
                                                       const platform::EntryId& running);

// Each returns the process's exit code.
int run_backend_mode();
int run_applier_mode(const std::vector<std::string>& args);
int run_desktop_mode(const std::vector<std::string>& args);

}  // namespace veldra
