/*
 * Opens files for serving and works with the sockets they go to. Each open is non-blocking, then
 * `as_regular` checks the type on the open descriptor and restores blocking reads, so nothing can
 * swap the file between the check and the reads. `open_beneath` does the same through openat2,
 * which confines name resolution to a folder. The rest wraps pread, sendfile, SIOCOUTQ and
 * TCP_CORK, retrying on EINTR where a call can be cut short.
 */
#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace veldra::platform {

namespace {

// Files are opened without blocking, so a FIFO or a device in their place
// cannot hold the opening thread; only a regular file is kept, and it gets
// back the blocking reads its callers expect.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

std::error_code last_error() { return {errno, std::system_category()}; }

// fstat runs on the descriptor itself, so the type and size belong to the file later read,
// whatever the name points to by then: a folder gives EISDIR, a FIFO EINVAL.
std::optional<OpenFile> as_regular(UniqueFd fd, std::error_code& ec) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        ec = last_error();
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::error_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::system_category());
        return std::nullopt;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Only O_NONBLOCK is cleared from the flags read back, so the others stay as opened.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ec = last_error();
        return std::nullopt;
    }
    return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// A failed open arrives as an empty descriptor and gives none without an fstat.
std::optional<OpenFile> as_regular(UniqueFd fd) {
    if (!fd) return std::nullopt;
    std::error_code ignored;
    return as_regular(std::move(fd), ignored);
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

UniqueFd open_folder(const std::filesystem::path& folder) {
    return UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<OpenFile> open_regular_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return open_regular_file(path, ignored);
}

std::optional<OpenFile> open_regular_file(const std::filesystem::path& path, std::error_code& ec,
                                          FinalLink link) {
    ec.clear();
    // With Refuse, a final link fails the open with ELOOP.
    const int flags = kOpenFlags | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = last_error();
        return std::nullopt;
    }
    return as_regular(UniqueFd(fd), ec);
}

Beneath open_beneath(const UniqueFd& folder, const std::string& relative, std::optional<OpenFile>& out) {
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, folder.get(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) {
        // Opened can still leave `out` empty when the name is no regular file.
        out = as_regular(UniqueFd(static_cast<int>(fd)));
        return Beneath::Opened;
    }
    // These errors mean the kernel could not keep resolution beneath the folder, or has no
    // openat2; any other error, EACCES included, counts as Missing.
    if (errno == EXDEV || errno == ENOSYS || errno == ELOOP || errno == EAGAIN) return Beneath::Undecided;
    return Beneath::Missing;
}

std::optional<std::filesystem::path> descriptor_path(const UniqueFd& fd) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    if (ec) return std::nullopt;
    return path;
}

bool read_exact_at(const UniqueFd& fd, char* out, std::uint64_t length, std::uint64_t offset) {
    while (length > 0) {
        // pread leaves the descriptor's own position alone; a return of 0 means the file ended
        // short, which gives false.
        const ssize_t n = ::pread(fd.get(), out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        length -= static_cast<std::uint64_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::uint64_t send_file(int socket, const UniqueFd& file, std::uint64_t& offset, std::uint64_t length,
                        std::error_code& ec) {
    ec.clear();
    for (;;) {
        off_t at = static_cast<off_t>(offset);
        // `at` is written back only on success: offset 1000 with 500 bytes sent returns 500 and
        // leaves offset at 1500.
        const ssize_t n = ::sendfile(socket, file.get(), &at, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec = std::error_code(errno, std::generic_category());
            return 0;
        }
        offset = static_cast<std::uint64_t>(at);
        return static_cast<std::uint64_t>(n);
    }
}

std::optional<std::uint64_t> unacknowledged_bytes(int socket) {
    int queued = 0;
    // A negative count is treated as one the system cannot give.
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::uint64_t>(queued);
}

void set_cork(int socket, bool on) {
    // The setsockopt result is not checked.
    const int value = on ? 1 : 0;
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

}  // namespace veldra::platform
