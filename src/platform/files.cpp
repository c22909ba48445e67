/*
 * Wraps POSIX calls into file operations that report failure as a std::error_code and never throw.
 * They cover flushed writes, exclusive copies, renames that flush their folder, a size sum over a
 * folder tree, nested folder creation below an open descriptor, and atomic replacement of one file
 * in a folder. Each descriptor is opened close-on-exec. Short and interrupted writes are looped
 * until all bytes are taken. The tree walk keeps a stack of WalkLevel records filled by
 * scan_folder and moves a single open folder descriptor down and back up, so it holds few
 * descriptors at any depth.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptors.hpp"

namespace veldra::platform {

namespace {

// Reads errno at once, so it must run straight after the failing call, before a close or anything
// else that could overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::error_code sync_to_disk(const std::filesystem::path& path) {
    // An empty path stands for the current folder, which is what parent_path() gives for a bare
    // name: rename_synced("a", "b") flushes ".".
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code ec;
    // The descriptor is closed whatever fsync did; only the fsync error is reported.
    if (::fsync(fd) != 0) ec = last_error();
    ::close(fd);
    return ec;
}

std::error_code write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    // O_TRUNC empties an existing file first, so a failure midway leaves it short rather than
    // holding its old bytes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return last_error();
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // A write may take fewer bytes than asked, so the pointer and count move by what it took;
    // EINTR retries with nothing written.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            ::close(fd);
            return ec;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Without fsync the bytes may sit only in the page cache; a close error after a good fsync is
    // still returned.
    if (::fsync(fd) != 0) {
        auto ec = last_error();
        ::close(fd);
        return ec;
    }
    if (::close(fd) != 0) return last_error();
    return {};
}

std::error_code copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                 unsigned mode) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return last_error();
    // O_EXCL makes an existing `to` an error and O_NOFOLLOW refuses a link there; the file starts
    // at 0600, so no wider access exists before fchmod sets `mode`.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return last_error();
    // One 1 MiB buffer serves every read; a read of 0 bytes is end of file.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) break;
        if (auto ec = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) return ec;
    }
    // Set on the descriptor: the umask has no say.
    if (::fchmod(out.get(), static_cast<mode_t>(mode)) != 0) return last_error();
    // release() takes the number out of `out`, so it is closed once, here, and close's own result
    // is checked.
    if (::close(out.release()) != 0) return last_error();
    return {};
}

std::error_code rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename replaces an existing target in one step, so readers see the old file or the new one.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    // The rename is durable only once the folder entry is on disk; a failure
    // here does not undo it, so it is not reported.
    (void)sync_to_disk(to.parent_path());
    return {};
}

namespace {

// One folder on the way down: who it is, and its subfolders still to walk.
struct WalkLevel {
    // Device and inode identify the folder, so a return through ".." can be checked against it.
    dev_t device = 0;
    ino_t inode = 0;
    // Names of the subfolders found by scan_folder, visited in listing order.
    std::vector<std::string> folders;
    // Index of the next subfolder to visit; once the walk has gone down, folders[next - 1] names
    // the child open below, which the rewalk from the top relies on.
    std::size_t next = 0;
};

// A failing fstat also gives false, which sends the caller to the rewalk from the top.
bool same_folder(int fd, const WalkLevel& level) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == level.device && st.st_ino == level.inode;
}

// Lists the folder open as `fd`: sums its files into `total` and notes its
// subfolders.
std::error_code scan_folder(int fd, std::uint64_t& total, WalkLevel& level) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    level.device = st.st_dev;
    level.inode = st.st_ino;
    // closedir closes the descriptor handed to fdopendir, so a duplicate is listed and `fd` stays
    // open for fstatat and the rest of the walk.
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return last_error();
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        const auto ec = last_error();
        ::close(listing);
        return ec;
    }
    std::error_code ec;
    for (;;) {
        // readdir returns null both at the end and on error; only a nonzero errno, cleared before
        // each call, marks the error.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) ec = last_error();
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // DT_DIR is taken from the listing; a folder swapped for a link or file later is caught
        // when tree_file_bytes opens it with O_NOFOLLOW.
        if (entry->d_type == DT_DIR) {
            level.folders.emplace_back(name);
            continue;
        }
        // Links, devices, pipes and sockets are skipped unread; DT_UNKNOWN, which some file
        // systems give for every entry, goes on to fstatat to learn the type.
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        // AT_SYMLINK_NOFOLLOW reports a link as itself, so it is neither counted nor followed;
        // ENOENT means the entry was removed after listing and is skipped.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            ec = last_error();
            break;
        }
        if (S_ISREG(st.st_mode)) {
            total += static_cast<std::uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            level.folders.emplace_back(name);
        }
    }
    ::closedir(dir);
    return ec;
}

}  // namespace

std::error_code tree_file_bytes(const std::filesystem::path& folder, std::uint64_t& total) {
    // Reset first, so after an error `total` holds the sum of what was scanned up to it.
    total = 0;
    UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return last_error();
    // `top` stays open for the rewalk below; `current` is a separate duplicate that moves through
    // the tree.
    UniqueFd current(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) return last_error();
    std::vector<WalkLevel> levels(1);
    if (auto ec = scan_folder(current.get(), total, levels.back())) return ec;
    while (!levels.empty()) {
        WalkLevel& level = levels.back();
        if (level.next < level.folders.size()) {
            // `next` is advanced before going down, so folders[next - 1] names the child now open.
            const std::string& name = level.folders[level.next++];
            UniqueFd child(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) {
                // Gone, or replaced by a file or a link, since it was listed.
                if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
                return last_error();
            }
            // Only the child's descriptor travels on; the way back is through "..", checked
            // against the recorded device and inode.
            current = std::move(child);
            levels.emplace_back();
            if (auto ec = scan_folder(current.get(), total, levels.back())) return ec;
            continue;
        }
        // All subfolders of this level are done: its record is dropped and the parent's record is
        // now at the back.
        levels.pop_back();
        if (levels.empty()) break;
        // Back up through "..", unless the folder was moved meanwhile: then
        // down again from the top by the names taken.
        UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent || !same_folder(parent.get(), levels.back())) {
            parent = UniqueFd(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
            // Example: with records for top, a and b left, i = 0 opens a by the name levels[0]
            // last took and i = 1 opens b inside it, which is the folder levels.back() describes.
            for (std::size_t i = 0; parent && i + 1 < levels.size(); ++i) {
                const std::string& name = levels[i].folders[levels[i].next - 1];
                parent = UniqueFd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!parent) return last_error();
            // Reached by names but not the same folder: the tree changed under the walk, reported
            // as not found.
            if (!same_folder(parent.get(), levels.back())) return std::make_error_code(std::errc::no_such_file_or_directory);
        }
        current = std::move(parent);
    }
    return {};
}

UniqueFd open_parent_beneath(const UniqueFd& root, std::string_view relative, std::string& leaf,
                             std::error_code& ec) {
    ec.clear();
    // A duplicate, so `root` keeps its own descriptor and position untouched.
    UniqueFd dir(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir) {
        ec = last_error();
        return {};
    }
    std::size_t start = 0;
    for (;;) {
        const auto slash = relative.find('/', start);
        // No slash left: the rest is the leaf, e.g. "a/b/c" opens or makes a, then b, and leaves
        // "c"; a trailing slash leaves an empty leaf.
        if (slash == std::string_view::npos) {
            leaf.assign(relative.substr(start));
            return dir;
        }
        const std::string part(relative.substr(start, slash - start));
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(dir.get(), part.c_str(), kFlags);
        // Only a missing folder is created; EEXIST means another process made it in between, and
        // the second openat still refuses a link there.
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
                ec = last_error();
                return {};
            }
            fd = ::openat(dir.get(), part.c_str(), kFlags);
        }
        if (fd < 0) {
            ec = last_error();
            return {};
        }
        dir = UniqueFd(fd);
        start = slash + 1;
    }
}

void Writeback::grown(int fd, std::uint64_t size) {
    // kStep is 8 MiB. Example: with started_ 0, size 5 MiB returns at once; size 9 MiB starts
    // bytes 0 to 9 MiB on their way and sets started_ to 9 MiB, so the next start comes at 17 MiB
    // or more.
    constexpr std::uint64_t kStep = 8u << 20;
    if (size < started_ + kStep) return;
    ::sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(size - started_), SYNC_FILE_RANGE_WRITE);
    started_ = size;
}

std::error_code write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return {};
}

std::error_code replace_file_in_folder(const std::filesystem::path& folder, std::string_view name,
                                       std::string_view bytes) {
    // Only one plain entry name passes; the two-byte view is needed because a "/\0" literal would
    // end at its NUL and never test for one.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos) {
        return {EINVAL, std::system_category()};
    }
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return last_error();
    unsigned char random[8];
    // Eight random bytes make the temporary name; a short result counts as failure.
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return last_error();
    // Example: name "cfg" gives ".cfg.", sixteen hex digits, then ".tmp", hidden by its leading
    // dot; O_EXCL below makes a clash fail rather than reuse a file.
    std::string temp = "." + std::string(name) + ".";
    for (const unsigned char byte : random) {
        temp += "0123456789abcdef"[byte >> 4];
        temp += "0123456789abcdef"[byte & 15];
    }
    temp += ".tmp";
    UniqueFd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) return last_error();
    std::error_code ec = write_all(file.get(), bytes.data(), bytes.size());
    if (!ec && ::fsync(file.get()) != 0) ec = last_error();
    file.reset();
    if (!ec && ::renameat(dir.get(), temp.c_str(), dir.get(), std::string(name).c_str()) != 0) ec = last_error();
    // Any failure removes the temporary file, so `name` keeps its old entry or gets the whole new
    // file, never a partial one.
    if (ec) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return ec;
    }
    // The rename is durable once the folder entry is on disk; a failure here
    // does not undo it.
    (void)::fsync(dir.get());
    return {};
}

bool is_link(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string error_text(const std::error_code& ec) { return ec.message(); }
std::string error_text(int err) { return error_text(std::error_code(err, std::system_category())); }

}  // namespace veldra::platform
