#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/marked_processes.hpp"
#include "platform/run_supervisor.hpp"

extern char** environ;

namespace veldra::platform {

namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }

// One thread that forks every child and is never ended: a child's
// parent-death signal fires when the thread that forked it ends, not the
// process, so a short-lived thread would take its children with it.
class Spawner {
public:
    static Spawner& instance() {
        // Never destroyed: the thread may still wait on it during exit.
        static Spawner* const spawner = [] {
            auto* s = new Spawner;
            std::thread([s] { s->run(); }).detach();
            return s;
        }();
        return *spawner;
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
};

void collect(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The inherited environment with `overrides` set over it, as "NAME=value".
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view item(*entry);
        const auto eq = item.find('=');
        const std::string name(item.substr(0, eq));
        if (!overrides.contains(name)) out.emplace_back(item);
    }
    for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
    return out;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up on the child's PATH before forking, so the child
// only has to call execve. Empty elements (the current folder) are skipped.
std::expected<std::string, std::error_code> resolve_program(const std::string& program,
                                                            const std::vector<std::string>& env) {
    if (program.empty()) return std::unexpected(os_error(ENOENT));
    if (program.find('/') != std::string::npos) return program;
    std::string_view path;
    for (const auto& entry : env) {
        if (entry.starts_with("PATH=")) path = std::string_view(entry).substr(5);
    }
    while (!path.empty()) {
        const auto colon = path.find(':');
        const auto dir = path.substr(0, colon);
        path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
        if (dir.empty()) continue;
        std::string candidate(dir);
        candidate += '/';
        candidate += program;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::unexpected(os_error(ENOENT));
}

// Moves a descriptor to 3 or above (close-on-exec), so the child's dup2 onto
// 0, 1 and 2 can never overwrite a source it has not copied yet.
std::error_code lift_above_stdio(UniqueFd& fd) {
    if (fd.get() >= 3) return {};
    const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return os_error(errno);
    fd.reset(lifted);
    return {};
}

std::error_code make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    if (auto ec = lift_above_stdio(read_end)) return ec;
    return lift_above_stdio(write_end);
}

// In the child: errno to the parent, then the end.
[[noreturn]] void give_up(int report) {
    const int code = errno;
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
}

// Between fork and exec: async-signal-safe calls only. Reports errno on the
// report pipe and ends when a step fails.
[[noreturn]] void exec_child(pid_t parent, int in_fd, int out_fd, int err_fd, int report_fd, const char* cwd,
                             const char* path, char* const* argv, char* const* envp, int max_fd) {
    ::setpgid(0, 0);
    // Dies with the backend; a parent that is already gone left no signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(report_fd);
    if (::getppid() != parent) ::_exit(127);

    // No other descriptor stays, close-on-exec or not: the listening socket,
    // the database and the bridge pipes must never reach a worker.
    exec_prepared(in_fd, out_fd, err_fd, report_fd, cwd, path, argv, envp, max_fd);
}

ChildStart spawn(const ChildCommand& command) {
    // Everything the child needs is built here: it may not allocate.
    for (const auto& a : command.arguments) {
        if (has_nul(a)) return std::unexpected(os_error(EINVAL));
    }
    for (const auto& [name, value] : command.environment) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
            return std::unexpected(os_error(EINVAL));
        }
    }
    const std::string program = command.program.string();
    if (has_nul(program)) return std::unexpected(os_error(EINVAL));
    std::vector<std::string> env = merged_environment(command.environment);
    auto path = resolve_program(program, env);
    if (!path) return std::unexpected(path.error());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::optional<std::string> cwd;
    if (command.current_folder) cwd = command.current_folder->string();

    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return std::unexpected(os_error(errno));
    if (auto ec = lift_above_stdio(null_fd)) return std::unexpected(ec);
    UniqueFd in_r, in_w, out_r, out_w, err_r, err_w, report_r, report_w;
    if (command.stdin_pipe) {
        if (auto ec = make_pipe(in_r, in_w)) return std::unexpected(ec);
    }
    if (auto ec = make_pipe(out_r, out_w)) return std::unexpected(ec);
    if (command.stderr_fd) {
        const int copy = ::fcntl(*command.stderr_fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return std::unexpected(os_error(errno));
        err_w.reset(copy);
    } else if (auto ec = make_pipe(err_r, err_w)) {
        return std::unexpected(ec);
    }
    if (auto ec = make_pipe(report_r, report_w)) return std::unexpected(ec);
    UniqueFd program_end_r, program_end_w;
    if (command.supervised) {
        if (auto ec = make_pipe(program_end_r, program_end_w)) return std::unexpected(ec);
    }

    rlimit limit{};
    int max_fd = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1u << 20) {
        max_fd = static_cast<int>(limit.rlim_cur);
    }

    const SupervisorPlan plan{::getpid(),
                              in_r ? in_r.get() : null_fd.get(),
                              out_w.get(),
                              err_w.get(),
                              null_fd.get(),
                              report_w.get(),
                              program_end_w.get(),
                              cwd ? cwd->c_str() : nullptr,
                              path->c_str(),
                              argv.data(),
                              envp.data(),
                              max_fd};
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(os_error(errno));
    if (pid == 0) {
        if (command.supervised) supervise_run(plan);
        exec_child(plan.parent, plan.in_fd, plan.out_fd, plan.err_fd, plan.report_fd, plan.folder, plan.path,
                   plan.argv, plan.envp, max_fd);
    }

    null_fd.reset();
    in_r.reset();
    out_w.reset();
    err_w.reset();
    report_w.reset();
    program_end_w.reset();
    auto exit_fd = await_exec(pid, report_r);
    if (!exit_fd) return std::unexpected(exit_fd.error());
    return ChildProcess(pid, std::move(*exit_fd), std::move(out_r), std::move(err_r), std::move(in_w),
                        std::move(program_end_r));
}

}  // namespace

[[noreturn]] void exec_prepared(int in_fd, int out_fd, int err_fd, int report_fd, const char* folder, const char* path,
                                char* const* argv, char* const* envp, int max_fd, int handed_fd) {
    // An ignored SIGPIPE and the forking thread's mask would survive exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if ((in_fd >= 0 && ::dup2(in_fd, 0) < 0) || (out_fd >= 0 && ::dup2(out_fd, 1) < 0) ||
        (err_fd >= 0 && ::dup2(err_fd, 2) < 0)) {
        give_up(report_fd);
    }
    if (report_fd != 3) {
        if (::dup2(report_fd, 3) < 0) give_up(report_fd);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    // dup2 leaves the copy open across the exec.
    const int first_closed = handed_fd >= 0 ? 5 : 4;
    if (handed_fd >= 0 && ::dup2(handed_fd, 4) < 0) give_up(3);
    if (::close_range(first_closed, ~0U, 0) != 0) {
        for (int fd = first_closed; fd < max_fd; ++fd) ::close(fd);
    }
    if (folder && ::chdir(folder) != 0) give_up(3);
    ::execve(path, argv, envp);
    give_up(3);
}

std::expected<UniqueFd, std::error_code> await_exec(pid_t pid, const UniqueFd& report) {
    const auto end_child = [pid](bool kill) {
        if (kill) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        collect(pid);
    };
    // End of file on the report pipe means the exec happened (it closed the
    // pipe); an errno means it did not, and the child has ended.
    int code = 0;
    ssize_t n;
    do {
        n = ::read(report.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n != 0) {
        const int err = n == static_cast<ssize_t>(sizeof code) ? code : n < 0 ? errno : EIO;
        // Only a child that could not exec has written; any other case is
        // one we cannot trust to end on its own.
        end_child(n != static_cast<ssize_t>(sizeof code));
        return std::unexpected(os_error(err));
    }
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exit_fd) {
        const int err = errno;
        end_child(true);
        return std::unexpected(os_error(err));
    }
    return exit_fd;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_fd_(std::move(other.exit_fd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      in_(std::move(other.in_)),
      program_end_(std::move(other.program_end_)),
      supervised_(other.supervised_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        abandon();
        pid_ = std::exchange(other.pid_, -1);
        exit_fd_ = std::move(other.exit_fd_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        in_ = std::move(other.in_);
        program_end_ = std::move(other.program_end_);
        supervised_ = other.supervised_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { abandon(); }

void ChildProcess::abandon() noexcept {
    if (pid_ <= 0) return;
    if (supervised_) {
        // The run is ended here and waited for: nothing of it outlives its
        // owner, which may be about to exit.
        const pid_t pid = std::exchange(pid_, -1);
        ::kill(pid, SIGTERM);
        std::vector<UniqueFd> supervisor;
        supervisor.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (supervisor.back()) wait_ended(supervisor, kRunEndLimit);
        if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
        ::kill(pid, SIGKILL);
        collect(pid);
        return;
    }
    kill_group();
    const pid_t pid = std::exchange(pid_, -1);
    pid_t got;
    do {
        got = ::waitpid(pid, nullptr, WNOHANG);
    } while (got < 0 && errno == EINTR);
    // Still dying: collect it off this thread rather than leave a zombie.
    if (got == 0) Spawner::instance().post([pid] { collect(pid); });
}

std::optional<ChildExit> ChildProcess::peek_exit(std::error_code& ec) const {
    ec.clear();
    if (pid_ <= 0) {
        ec = os_error(ECHILD);
        return std::nullopt;
    }
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        ec = os_error(errno);
        return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    if (info.si_code == CLD_EXITED) return ChildExit{info.si_status, 0};
    return ChildExit{0, info.si_status};
}

void ChildProcess::kill_group() noexcept {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    // Also the child itself, should it have left its group.
    ::kill(pid_, SIGKILL);
}

void ChildProcess::end_run() noexcept {
    if (!supervised_) return kill_group();
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

std::error_code ChildProcess::reap() {
    if (pid_ <= 0) return os_error(ECHILD);
    pid_t got;
    do {
        got = ::waitpid(pid_, nullptr, 0);
    } while (got < 0 && errno == EINTR);
    const int err = got < 0 ? errno : 0;
    pid_ = -1;
    return err ? os_error(err) : std::error_code{};
}

void start_child_async(ChildCommand command, std::function<void(ChildStart)> done) {
    Spawner::instance().post(
        [command = std::move(command), done = std::move(done)] { done(spawn(command)); });
}

ChildStart start_child(ChildCommand command) {
    auto promise = std::make_shared<std::promise<ChildStart>>();
    auto outcome = promise->get_future();
    start_child_async(std::move(command), [promise](ChildStart start) { promise->set_value(std::move(start)); });
    return outcome.get();
}

}  // namespace veldra::platform
