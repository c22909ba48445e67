#pragma once
// Supervised children: started from an argument vector (never a shell) with
// standard input on the null device, standard output and error on pipes,
// nothing else inherited, in a process group of their own and killed when
// the backend dies.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/descriptors.hpp"

namespace veldra::platform {

struct ChildCommand {
    // A path, or a bare name looked up on the PATH the child receives.
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // The backend's own working folder when absent.
    std::optional<std::filesystem::path> current_folder;
    // Set over the inherited environment.
    std::map<std::string, std::string> environment;
    // Standard input on a pipe (take_stdin) instead of the null device.
    bool stdin_pipe = false;
    // Standard error into this descriptor (a log opened for appending, say)
    // instead of a pipe; borrowed, and only needed until the start returns.
    std::optional<int> stderr_fd;
};

// How a child ended: its exit status, or the signal that ended it.
struct ChildExit {
    int code = 0;
    int signal = 0;
};

// A started child. Its process id, and with it the process group, stays
// reserved until reap(): a zombie keeps both, so killing the group can never
// hit an unrelated process that reused the number.
class ChildProcess {
public:
    ChildProcess(pid_t pid, UniqueFd exit_fd, UniqueFd out, UniqueFd err, UniqueFd in = {})
        : pid_(pid), exit_fd_(std::move(exit_fd)), out_(std::move(out)), err_(std::move(err)), in_(std::move(in)) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // An abandoned child is killed with its group and collected.
    ~ChildProcess();

    // -1 once collected.
    pid_t pid() const { return pid_; }

    // A descriptor (pidfd) that polls readable once the child has ended.
    UniqueFd take_exit_descriptor() { return std::move(exit_fd_); }
    // The read ends of the child's standard output and standard error.
    UniqueFd take_stdout() { return std::move(out_); }
    UniqueFd take_stderr() { return std::move(err_); }
    // The write end of the child's standard input, when asked for a pipe.
    UniqueFd take_stdin() { return std::move(in_); }

    // How the child ended, without collecting it; none while it runs.
    std::optional<ChildExit> peek_exit(std::error_code& ec) const;

    // SIGKILL to the child and its whole process group. Never fails; does
    // nothing once the child has been collected.
    void kill_group() noexcept;

    // Waits for the child to end and collects it; blocks while it runs.
    std::error_code reap();

private:
    void abandon() noexcept;

    pid_t pid_ = -1;
    UniqueFd exit_fd_;
    UniqueFd out_;
    UniqueFd err_;
    UniqueFd in_;
};

using ChildStart = std::expected<ChildProcess, std::error_code>;

// Starts a child on the process's spawner thread, which lives as long as the
// process (the parent-death signal follows the thread that forked), and
// calls `done` there with the child or the reason it could not start (a
// failed exec included).
void start_child_async(ChildCommand command, std::function<void(ChildStart)> done);

// Between fork and exec, async-signal-safe only: SIGPIPE back to its
// default and no signal blocked, `in_fd`, `out_fd` and `err_fd` as the
// standard streams (below 0: kept as they are), `report_fd` as descriptor 3
// and every other descriptor closed, then `folder` (when not null) and the
// exec. A failed step sends errno up the report pipe and ends the child.
[[noreturn]] void exec_prepared(int in_fd, int out_fd, int err_fd, int report_fd, const char* folder, const char* path,
                                char* const* argv, char* const* envp, int max_fd);

// After the fork of a child that reports a failed exec as its errno on a
// close-on-exec pipe (`report`, whose write end the caller has closed): the
// child's pidfd once the exec happened, else the error. A child that failed
// is collected; one that cannot be trusted or watched is killed with its
// process group first.
std::expected<UniqueFd, std::error_code> await_exec(pid_t pid, const UniqueFd& report);

// The same, waiting for the outcome.
ChildStart start_child(ChildCommand command);

// Makes this process the reaper of its orphaned descendants: what a child
// leaves running when it ends becomes our child instead of init's, whatever
// group, session or environment it moved to, so it can be ended here.
std::error_code become_subreaper();

// Ends and collects the orphans this process adopted as a subreaper: its
// children that it did not fork itself. Those of a kept session are only
// collected once they have ended. Waits (a little) for each to end and scans
// again for what their ends handed on. The children this process forked are
// never touched, so whoever waits for them keeps their exit status. Does
// nothing unless become_subreaper succeeded.
void end_adopted_children();

// Held across a fork until the new child is noted: a child this process
// forks is its own, never taken for an adopted orphan. Only what follows the
// exec may run in the child, which never leaves the fork's scope.
class ForkNote {
public:
    ForkNote();
    ForkNote(const ForkNote&) = delete;
    ForkNote& operator=(const ForkNote&) = delete;

    // Notes `child` and lets other forks and sweeps go on. With
    // `keep_session`, the session `child` leads (once it calls setsid) holds
    // programs started for the user: its orphans are left running.
    void note(pid_t child, bool keep_session = false);

private:
    std::unique_lock<std::mutex> lock_;
};

// After a noted child has been collected.
void forget_child(pid_t pid);

}  // namespace veldra::platform
