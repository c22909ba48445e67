#include "platform/detached_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/child_process.hpp"

extern char** environ;

namespace veldra::platform {

namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Moves a descriptor to 4 or above (close-on-exec), so the child's dup2 onto
// 0 to 3 never overwrites a source it has not copied yet.
std::error_code lift(UniqueFd& fd) {
    if (fd.get() >= 4) return {};
    const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 4);
    if (lifted < 0) return os_error(errno);
    fd.reset(lifted);
    return {};
}

void collect(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// In the child: its own session (no terminal, no process group of ours and
// no death signal, which a fork never inherits), then the exec. `null_fd`
// below 0 keeps the standard streams.
[[noreturn]] void exec_detached(int null_fd, int err_fd, int report_fd, const char* path, char* const* argv,
                                char* const* envp, const char* folder, int max_fd, int handed_fd) {
    ::setsid();
    exec_prepared(null_fd, null_fd, null_fd >= 0 ? err_fd : -1, report_fd, folder, path, argv, envp, max_fd,
                  handed_fd);
}

}  // namespace

DetachedProcess::DetachedProcess(DetachedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_fd_(std::move(other.exit_fd_)) {}

DetachedProcess& DetachedProcess::operator=(DetachedProcess&& other) noexcept {
    if (this != &other) {
        let_go();
        pid_ = std::exchange(other.pid_, -1);
        exit_fd_ = std::move(other.exit_fd_);
    }
    return *this;
}

DetachedProcess::~DetachedProcess() { let_go(); }

void DetachedProcess::let_go() noexcept {
    if (pid_ <= 0) return;
    // An ended program is collected; a running one is left to run. Should
    // it end while we still live it stays a zombie until we end.
    pid_t got;
    do {
        got = ::waitpid(pid_, nullptr, WNOHANG);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    exit_fd_.reset();
}

bool DetachedProcess::wait_for_end(std::chrono::milliseconds timeout, std::error_code& ec) const {
    ec.clear();
    if (pid_ <= 0 || !exit_fd_) {
        ec = os_error(ECHILD);
        return false;
    }
    pollfd p{exit_fd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0) {
        // A signal cut the wait short: the caller looks again.
        if (errno != EINTR) ec = os_error(errno);
        return false;
    }
    return rc > 0 && (p.revents & POLLIN) != 0;
}

void DetachedProcess::kill() noexcept {
    if (pid_ <= 0) return;
    // Not yet collected, so the id (and its session's group) is still ours.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    collect(std::exchange(pid_, -1));
    exit_fd_.reset();
}

std::expected<DetachedProcess, std::error_code> start_detached(const DetachedCommand& command) {
    // Everything the child needs is built here: it may not allocate.
    const std::string program = command.program.string();
    if (program.empty()) return std::unexpected(os_error(ENOENT));
    if (has_nul(program)) return std::unexpected(os_error(EINVAL));
    for (const auto& a : command.arguments) {
        if (has_nul(a)) return std::unexpected(os_error(EINVAL));
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string folder = command.folder.string();
    if (has_nul(folder)) return std::unexpected(os_error(EINVAL));
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view item(*entry);
        if (!command.environment.contains(std::string(item.substr(0, item.find('='))))) environment.emplace_back(item);
    }
    for (const auto& [name, value] : command.environment) {
        if (has_nul(name) || has_nul(value) || name.find('=') != std::string::npos) {
            return std::unexpected(os_error(EINVAL));
        }
        environment.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    UniqueFd null_fd;
    if (!command.inherit_streams) {
        null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) return std::unexpected(os_error(errno));
        if (auto ec = lift(null_fd)) return std::unexpected(ec);
    }
    UniqueFd err_fd;
    if (command.stderr_log && !command.inherit_streams) {
        err_fd.reset(::open(command.stderr_log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!err_fd) return std::unexpected(os_error(errno));
        if (auto ec = lift(err_fd)) return std::unexpected(ec);
    }
    UniqueFd handed;
    if (command.handed_fd) {
        // A copy above every descriptor the child moves about.
        handed.reset(::fcntl(*command.handed_fd, F_DUPFD_CLOEXEC, 5));
        if (!handed) return std::unexpected(os_error(errno));
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    UniqueFd report_r(fds[0]);
    UniqueFd report_w(fds[1]);
    if (auto ec = lift(report_w)) return std::unexpected(ec);

    rlimit limit{};
    int max_fd = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1u << 20) {
        max_fd = static_cast<int>(limit.rlim_cur);
    }

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(os_error(errno));
    if (pid == 0) {
        exec_detached(null_fd ? null_fd.get() : -1, err_fd ? err_fd.get() : null_fd.get(), report_w.get(),
                      program.c_str(), argv.data(), envp.data(), folder.empty() ? nullptr : folder.c_str(), max_fd,
                      handed ? handed.get() : -1);
    }
    report_w.reset();
    auto exit_fd = await_exec(pid, report_r);
    if (!exit_fd) return std::unexpected(exit_fd.error());
    return DetachedProcess(pid, std::move(*exit_fd));
}

pid_t current_process_id() { return ::getpid(); }

}  // namespace veldra::platform
