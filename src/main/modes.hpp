#pragma once
// The process modes of the one executable.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/update_files.hpp"

namespace veldra {

enum class ProcessMode { UpdateApplier, UpdateSettler, Backend, Desktop };

ProcessMode choose_mode(const std::vector<std::string>& args);

// What this process was started as, read once before anything can move
// it: the installed program's path and the file it runs. A program an update
// has already moved into its staged folder ("stage", "backup" or "failed")
// stands for the installed program named by that folder's job.
struct Launch {
    std::filesystem::path program;  // empty when it could not be read
    std::error_code error;          // why not
    std::optional<platform::EntryId> running;
};
Launch this_launch();
std::filesystem::path installed_program(const std::filesystem::path& program);

// `program` when what stands at that path is no longer the running file
// `running` (and something stands there).
std::optional<std::filesystem::path> program_to_restart(const std::filesystem::path& program,
                                                       const std::optional<platform::EntryId>& running);

// The arguments the desktop runs with: those given, less "--update-health
// <staged>" when no applier checks this start and that folder's update was
// rolled back. A marker there proves nothing and would only make the next
// successful update remove the failed folder.
std::vector<std::string> desktop_arguments(const std::vector<std::string>& args, bool checked_by_applier);

// Each returns the process's exit code.
int run_backend_mode();
int run_applier_mode(const std::vector<std::string>& args);
int run_settler_mode(const std::vector<std::string>& args);
int run_desktop_mode(const std::vector<std::string>& args, const Launch& launch);

}  // namespace veldra
