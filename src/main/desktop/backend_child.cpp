#include "main/desktop/backend_child.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace veldra::desktop {

namespace {

constexpr std::string_view kShutdownLine = "{\"type\":\"shutdown\"}\n";
constexpr auto kPollInterval = std::chrono::milliseconds(40);

// Every byte, through partial writes and interruptions; false on an error.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void Host::write_line(std::string_view line) {
    std::lock_guard lock(stdin_mutex);
    // A backend that has gone makes the write fail (EPIPE; SIGPIPE is ignored
    // process-wide): nothing to do about it here.
    if (stdin_fd) (void)write_all(stdin_fd.get(), line);
}

Result<BackendStart> spawn_backend_child(const std::filesystem::path& executable,
                                         const std::filesystem::path& app_folder,
                                         const std::map<std::string, std::string>& environment,
                                         const std::filesystem::path& log) {
    platform::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!log_fd) return fail(std::error_code(errno, std::system_category()).message());

    platform::ChildCommand command;
    command.program = executable;
    command.arguments = {"--backend"};
    command.current_folder = app_folder;
    command.environment = environment;
    command.stdin_pipe = true;
    command.stderr_fd = log_fd.get();
    auto started = platform::start_child(std::move(command));
    if (!started) return fail(started.error().message());

    platform::UniqueFd input = started->take_stdin();
    platform::UniqueFd output = started->take_stdout();
    return BackendStart{std::move(*started), std::move(input), std::move(output)};
}

void shutdown_backend_child(Host& host, std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(host.stdin_mutex);
        if (host.stdin_fd) {
            (void)write_all(host.stdin_fd.get(), kShutdownLine);
            // The shell is ending: its end of the input goes too.
            host.stdin_fd.reset();
        }
    }

    std::lock_guard lock(host.child_mutex);
    if (!host.child) return;
    platform::ChildProcess& child = *host.child;
    if (child.pid() > 0) {
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            if (std::chrono::steady_clock::now() - started >= limit) {
                child.kill_group();
                (void)child.reap();
                break;
            }
            std::error_code ec;
            // A failed look is not an end: the wait goes on until the limit.
            if (auto ended = child.peek_exit(ec); !ec && ended) {
                (void)child.reap();
                break;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    host.child.reset();
}

}  // namespace veldra::desktop
