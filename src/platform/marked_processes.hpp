#pragma once
// Processes found by a mark in their environment. A worker's descendants
// inherit the mark wherever they go: into another process group or session,
// or to a new parent when theirs ends, so the mark finds them where the
// process tree and the groups no longer do.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptors.hpp"

namespace veldra::platform {

// When the process started, in clock ticks after boot; none once it has
// ended (a zombie included) or when it cannot be read. With the id it names
// one process for good: a reused id comes with another start time.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// A process's place in the tree: its parent and session, and whether it has
// ended (a zombie waiting to be collected). None once it is gone.
struct ProcessPlace {
    pid_t parent = 0;
    pid_t session = 0;
    bool ended = false;
};
std::optional<ProcessPlace> process_place(pid_t pid);

// Waits until every process behind the pidfds `fds` has ended, or `within`
// has passed.
void wait_ended(const std::vector<UniqueFd>& fds, std::chrono::milliseconds within);

// The ids of the processes now listed in /proc.
std::vector<pid_t> listed_processes();

// Kills with SIGKILL every other process whose environment holds `name` with
// a value `match` accepts, and waits (a little) for each to end. Scans again
// until a scan finds none, so what they forked meanwhile goes too; an
// environment that cannot be read whole yet (its process in the middle of
// an exec) is looked at again for a while. Reaps nothing: children of this
// process stay for whoever waits for them.
// Processes that started before `started_since` (a start time) are passed
// over unread: reading an environment waits on its process's memory map,
// which a process stuck in the kernel may hold for long.
void kill_marked_processes(std::string_view name, const std::function<bool(std::string_view value)>& match,
                           std::uint64_t started_since = 0);

}  // namespace veldra::platform
