/*
 * Thin wrappers over Linux calls: renameat2 for moves that refuse to replace or that swap two
 * entries, lstat and /proc/self/exe for device and inode identities, execv, a non-blocking flock
 * on a folder descriptor, and a pidfd poll to wait on any process. Errors come back as system
 * error codes; a missing entry or a lock held elsewhere gives none with no error.
 */
#include "platform/update_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace veldra::platform {

namespace {

std::error_code os_error(int err) { return {err, std::system_category()}; }

// Relative paths resolve against the working folder.
int rename2(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

// True once readable; false on time-out, or on an error with ec set; a signal restarts the wait.
bool poll_readable(int fd, int timeout_ms, std::error_code& ec) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n >= 0) return n > 0;
        if (errno != EINTR) {
            ec = os_error(errno);
            return false;
        }
    }
}

}  // namespace

std::error_code move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename2(from, to, RENAME_NOREPLACE) == 0 ? std::error_code{} : os_error(errno);
}

std::error_code exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b) {
    return rename2(a, b, RENAME_EXCHANGE) == 0 ? std::error_code{} : os_error(errno);
}

std::optional<EntryId> entry_id(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return EntryId{st.st_dev, st.st_ino};
    if (errno != ENOENT) ec = os_error(errno);
    return std::nullopt;
}

std::optional<EntryId> current_executable_id(std::error_code& ec) {
    ec.clear();
    struct stat st {};
    // stat follows the /proc link to the running file itself, so a renamed program still gives its
    // own inode.
    if (::stat("/proc/self/exe", &st) != 0) {
        ec = os_error(errno);
        return std::nullopt;
    }
    return EntryId{st.st_dev, st.st_ino};
}

std::error_code exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Flushed first, since buffered output would otherwise vanish with the replaced image.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(program.c_str(), argv.data());
    return os_error(errno);
}

std::optional<UniqueFd> try_lock_folder(const std::filesystem::path& folder, std::error_code& ec) {
    ec.clear();
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        ec = os_error(errno);
        return std::nullopt;
    }
    // flock on the folder's descriptor stays held until every copy of that open file is closed,
    // which includes the process ending.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) ec = os_error(errno);
        return std::nullopt;
    }
    return fd;
}

bool wait_for_process_end(pid_t pid, std::chrono::milliseconds timeout, std::error_code& ec) {
    ec.clear();
    // A pidfd polls readable once the process has ended; an id that names no
    // process (or none we may see) is taken as ended.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return true;
    return poll_readable(fd.get(), static_cast<int>(timeout.count()), ec);
}

}  // namespace veldra::platform
