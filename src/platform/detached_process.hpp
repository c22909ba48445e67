#pragma once
// Programs that must outlive the process that starts them (the update
// helper, a restarted version): a session of their own, no death signal,
// nothing inherited but the standard streams and one descriptor asked for.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/descriptors.hpp"

namespace veldra::platform {

struct DetachedCommand {
    // A path; never looked up on the PATH.
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // Standard input and output on the null device, standard error appended
    // to `stderr_log` (created 0644 when missing, a link refused) or on the
    // null device too; or, with `inherit_streams`, all three as they are here.
    std::optional<std::filesystem::path> stderr_log;
    bool inherit_streams = false;
    // The working folder; this process's own when empty.
    std::filesystem::path folder;
    // Set over this process's environment.
    std::map<std::string, std::string> environment;
    // A descriptor the program gets as its descriptor 4 (the same open file,
    // and whatever lock is held on it).
    std::optional<int> handed_fd;
};

// A started detached program. It runs on whatever happens to this handle:
// dropping the handle only collects a program that has already ended.
class DetachedProcess {
public:
    DetachedProcess(pid_t pid, UniqueFd exit_fd) : pid_(pid), exit_fd_(std::move(exit_fd)) {}
    DetachedProcess(DetachedProcess&& other) noexcept;
    DetachedProcess& operator=(DetachedProcess&& other) noexcept;
    DetachedProcess(const DetachedProcess&) = delete;
    DetachedProcess& operator=(const DetachedProcess&) = delete;
    ~DetachedProcess();

    pid_t pid() const { return pid_; }

    // Waits up to `timeout` (zero: only looks) for the program to end;
    // true once it has. A failed look sets `ec`.
    bool wait_for_end(std::chrono::milliseconds timeout, std::error_code& ec) const;

    // SIGKILL to the program, then collects it. Never fails.
    void kill() noexcept;

private:
    void let_go() noexcept;

    pid_t pid_ = -1;
    UniqueFd exit_fd_;
};

// Starts `command` detached. Fails with the reason when the program cannot run (a failed
// exec included).
std::expected<DetachedProcess, std::error_code> start_detached(const DetachedCommand& command);

// This process's id.
pid_t current_process_id();

}  // namespace veldra::platform
