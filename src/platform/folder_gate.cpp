/*
 * Implements FolderGate, a lock over the whole of one file in a folder taken with Linux open file
 * description locks (F_OFD_SETLK), so it belongs to the open file and passes to a process that
 * inherits the descriptor. A gate comes from open, which creates or opens the file, or from
 * inherited, which adopts descriptor kInheritedGateFd after checking it is that file. try_take and
 * take set or change the lock, and release drops it. exec_program_with_gate places the descriptor
 * at kInheritedGateFd before replacing the process, so the started program can adopt the gate.
 */
#include "platform/folder_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace veldra::platform {

namespace {

std::error_code os_error(int err) { return {err, std::system_category()}; }

}  // namespace

std::optional<FolderGate> FolderGate::open(const std::filesystem::path& folder, const char* name,
                                           std::error_code& ec) {
    ec.clear();
    const auto path = folder / name;
    // Non-blocking: a pipe found there, which is refused below, would keep
    // a read-only open waiting for a writer. A lock file does no reads or
    // writes, so the flag stays.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644));
    // An unwritable file or a read-only file system retries read-only without O_CREAT, so this
    // works only when the file exists; such a gate can hold only F_RDLCK, as a write lock needs
    // the file open for writing.
    if (!fd && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        fd.reset(::open(path.c_str(), O_RDONLY | kFlags));
    }
    if (!fd) {
        ec = os_error(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        ec = os_error(errno);
        return std::nullopt;
    }
    // A folder, FIFO or device at the name is refused as EINVAL; a link was already refused by
    // O_NOFOLLOW.
    if (!S_ISREG(st.st_mode)) {
        ec = os_error(EINVAL);
        return std::nullopt;
    }
    return FolderGate(std::move(fd));
}

std::optional<FolderGate> FolderGate::inherited(const std::filesystem::path& folder, const char* name) {
    struct stat given {};
    struct stat there {};
    // The descriptor must be a regular file with the device and inode that lstat finds at the
    // name, so a link placed there never matches.
    if (::fstat(kInheritedGateFd, &given) != 0 || !S_ISREG(given.st_mode)) return std::nullopt;
    if (::lstat((folder / name).c_str(), &there) != 0) return std::nullopt;
    if (given.st_dev != there.st_dev || given.st_ino != there.st_ino) return std::nullopt;
    // Ours now: no program this one starts inherits it by chance.
    if (::fcntl(kInheritedGateFd, F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
    return FolderGate(UniqueFd(kInheritedGateFd));
}

bool FolderGate::try_take(FolderLock kind, std::error_code& ec) {
    ec.clear();
    struct flock lock {};
    // l_start and l_len stay 0 from the zeroed struct, which covers the whole file however long it
    // grows.
    lock.l_type = kind == FolderLock::Shared ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (;;) {
        // On a lock this open file already holds, the call replaces its type, which is how shared
        // turns exclusive or back.
        if (::fcntl(fd_.get(), F_OFD_SETLK, &lock) == 0) return true;
        if (errno == EINTR) continue;
        // EAGAIN and EACCES both mean a conflicting holder: false with `ec` clear, which take
        // reads as a reason to keep waiting.
        if (errno != EAGAIN && errno != EACCES) ec = os_error(errno);
        return false;
    }
}

bool FolderGate::take(FolderLock kind, std::optional<std::chrono::milliseconds> limit,
                      const std::function<void()>& on_wait, std::error_code& ec) {
    // No limit maps to the largest time point, so the deadline never ends the wait; a limit of 0
    // ms gives one try, one on_wait call, then false.
    const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    for (bool told = false;;) {
        if (try_take(kind, ec)) return true;
        if (ec) return false;
        if (!told && on_wait) on_wait();
        told = true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Polled: a waiting lock request cannot be given a time limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void FolderGate::release() {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    // Only EINTR retries; any other failure is dropped.
    while (::fcntl(fd_.get(), F_OFD_SETLK, &lock) != 0 && errno == EINTR) {
    }
}

std::error_code exec_program_with_gate(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       const FolderGate& gate) {
    // An inherited gate already sits at that number with close-on-exec set by inherited, so only
    // that flag is cleared; otherwise dup2 copies it there without the flag, closing whatever was
    // open at that number.
    if (gate.descriptor() == kInheritedGateFd) {
        if (::fcntl(kInheritedGateFd, F_SETFD, 0) != 0) return os_error(errno);
    } else if (::dup2(gate.descriptor(), kInheritedGateFd) < 0) {
        return os_error(errno);
    }
    return exec_program(program, args);
}

}  // namespace veldra::platform
