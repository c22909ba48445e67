/*
 * Process-wide helpers built on POSIX and Linux calls. Each stands alone with no shared state: the
 * executable path comes from /proc/self/exe, and the others adjust signals, descriptor flags,
 * limits, priority and memory advice, or read the environment.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace veldra::platform {

std::string executable_name(std::string_view stem) { return std::string(stem); }

std::filesystem::path current_executable(std::error_code& ec) {
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

std::error_code set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    // The current flags are read first so that only FD_CLOEXEC is added. A failure of either call
    // returns its errno.
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return {errno, std::system_category()};
    return {};
}

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // If setrlimit fails, the unchanged soft limit is returned. A failed getrlimit returns 0.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

void lower_thread_priority() {
    // On Linux a thread's nice value is its own.
    const auto self = static_cast<id_t>(::gettid());
    // getpriority may rightly return -1, so only errno tells failure.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    // 19 is the lowest priority: nice 0 becomes 10, and 15 becomes 19.
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(now + 10, 19));
}

void advise_large_pages(void* data, std::size_t size) {
    // Only whole 2 MiB stretches inside the buffer can be backed by one page.
    constexpr std::uintptr_t kLargePage = 2u << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // For begin 0x201000 and size 5 MiB, first is 0x400000 and last is 0x600000, so one 2 MiB
    // stretch is advised.
    const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t last = (begin + size) & ~(kLargePage - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::optional<std::string> env_raw(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace veldra::platform
