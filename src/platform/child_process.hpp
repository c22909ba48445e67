#pragma once
// Supervised children: started from an argument vector (never a shell) with
// standard input on the null device, standard output and error on pipes,
// nothing else inherited, in a process group of their own and killed when
// the backend dies.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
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
    // Run under a supervisor of its own (see run_supervisor.hpp), which is
    // then the child: everything the program starts ends with the run, and
    // the supervisor ends as the program did. The pipes are the program's.
    bool supervised = false;
};

// How long a supervised run may take to end once asked to, before its
// supervisor is killed (leaving what the run started to the system).
inline constexpr std::chrono::seconds kRunEndLimit{10};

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
    ChildProcess(pid_t pid, UniqueFd exit_fd, UniqueFd out, UniqueFd err, UniqueFd in = {},
                 UniqueFd program_end = {})
        : pid_(pid),
          exit_fd_(std::move(exit_fd)),
          out_(std::move(out)),
          err_(std::move(err)),
          in_(std::move(in)),
          program_end_(std::move(program_end)),
          supervised_(static_cast<bool>(program_end_)) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // An abandoned child is killed with its group and collected; an
    // abandoned supervised run is ended (waiting for it) and collected.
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
    // A supervised run's: polls readable once the program itself has ended,
    // while what it left may still run. Empty for a plain child.
    UniqueFd take_program_end_descriptor() { return std::move(program_end_); }

    // How the child ended, without collecting it; none while it runs.
    std::optional<ChildExit> peek_exit(std::error_code& ec) const;

    // SIGKILL to the child and its whole process group. Never fails; does
    // nothing once the child has been collected. A supervised run's group is
    // its supervisor alone: killing it is the last resort, which ends the
    // program but leaves what that started to the system.
    void kill_group() noexcept;

    // Ends the run: a supervised run's supervisor is asked to end everything
    // of the run, and then itself; a plain child is killed with its group.
    // Never fails; does nothing once the child has been collected.
    void end_run() noexcept;

    // Waits for the child to end and collects it; blocks while it runs.
    std::error_code reap();

private:
    void abandon() noexcept;

    pid_t pid_ = -1;
    UniqueFd exit_fd_;
    UniqueFd out_;
    UniqueFd err_;
    UniqueFd in_;
    UniqueFd program_end_;
    bool supervised_ = false;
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
// and every other descriptor closed but `handed_fd` (when not below 0),
// which the program gets as descriptor 4; then `folder` (when not null) and
// the exec. A failed step sends errno up the report pipe and ends the child.
// `handed_fd` must be 5 or above.
[[noreturn]] void exec_prepared(int in_fd, int out_fd, int err_fd, int report_fd, const char* folder, const char* path,
                                char* const* argv, char* const* envp, int max_fd, int handed_fd = -1);

// After the fork of a child that reports a failed exec as its errno on a
// close-on-exec pipe (`report`, whose write end the caller has closed): the
// child's pidfd once the exec happened, else the error. A child that failed
// is collected; one that cannot be trusted or watched is killed with its
// process group first.
std::expected<UniqueFd, std::error_code> await_exec(pid_t pid, const UniqueFd& report);

// The same, waiting for the outcome.
ChildStart start_child(ChildCommand command);

}  // namespace veldra::platform
