#pragma once
// Which processes use files of a folder: before files there are renamed,
// other copies of the program running from it have to be waited for.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace veldra::platform {

// A process found using a file: its id and the program it runs, as the
// kernel names it (" (deleted)" at the end once that file is removed), or
// its short name (comm) when the program cannot be read.
struct RunningProcess {
    pid_t pid = 0;
    std::filesystem::path program;
};

// Other processes (never this one) that run a program lying at, or under,
// one of `paths`, or that map a file lying there (a loaded module, say).
// Read from /proc: a process this user may not inspect is skipped, and so is
// one that has ended (a zombie). The folder a process's file lies in is
// compared by what it is (device and inode), looked up from the process's
// own root, so a path through a bind mount counts; a hard link in another
// folder does not (nothing done to this folder's entries touches it). Paths
// are also compared as text, component by component, which finds a file
// removed since it was started or mapped: the caller passes canonical ones.
// `ec` is set only when /proc itself cannot be read.
std::vector<RunningProcess> running_processes_using(const std::vector<std::filesystem::path>& paths,
                                                    std::error_code& ec);

// As `running_processes_using`, the ids alone.
std::vector<pid_t> processes_using(const std::vector<std::filesystem::path>& paths, std::error_code& ec);

// The arguments a process was started with; none once it is gone.
std::vector<std::string> process_arguments(pid_t pid);

}  // namespace veldra::platform
