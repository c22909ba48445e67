#pragma once
// Which processes use files of a folder: before files there are renamed,
// other copies of the program running from it have to be waited for.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace veldra::platform {

// Other processes (never this one) that run a program lying at, or under,
// one of `paths`, or that map a file lying there (a loaded module, say).
// Read from /proc: a process this user may not inspect is skipped, and so is
// one that has ended (a zombie). Paths are compared as text, component by
// component, so the caller passes canonical ones. `ec` is set only when
// /proc itself cannot be read.
std::vector<pid_t> processes_using(const std::vector<std::filesystem::path>& paths, std::error_code& ec);

// The arguments a process was started with; none once it is gone.
std::vector<std::string> process_arguments(pid_t pid);

}  // namespace veldra::platform
