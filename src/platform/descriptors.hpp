#pragma once
// Open files held by descriptor, for serving them without races between a
// check and the use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace veldra::platform {

// Owns one descriptor; closed when destroyed.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A folder opened for resolving names under it.
UniqueFd open_folder(const std::filesystem::path& folder);

// A regular file opened for reading, with its size; none for anything else
// (a FIFO or a device is refused without waiting on it).
struct OpenFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};
std::optional<OpenFile> open_regular_file(const std::filesystem::path& path);

enum class FinalLink { Follow, Refuse };

// The same, saying why not in `ec`: the system's error when the name cannot
// be opened (ELOOP for a link that is refused), EISDIR for a folder, EINVAL
// for anything else that is no regular file.
std::optional<OpenFile> open_regular_file(const std::filesystem::path& path, std::error_code& ec,
                                          FinalLink link = FinalLink::Follow);

enum class Beneath { Opened, Missing, Undecided };

// Opens `relative` under `folder` for reading without ever resolving outside
// it, links included. Undecided when the kernel cannot promise that (a link
// that leaves or is absolute, or no support): the caller decides another way.
Beneath open_beneath(const UniqueFd& folder, const std::string& relative, std::optional<OpenFile>& out);

// The path the descriptor was opened as, links resolved.
std::optional<std::filesystem::path> descriptor_path(const UniqueFd& fd);

// Reads exactly `length` bytes at `offset`; false on error or a short file.
bool read_exact_at(const UniqueFd& fd, char* out, std::uint64_t length, std::uint64_t offset);

// Sends up to `length` bytes from `offset` of the file to a non-blocking
// socket; advances `offset`. The count sent (0 at the file's end), or an
// error (would_block when the socket is full).
std::uint64_t send_file(int socket, const UniqueFd& file, std::uint64_t& offset, std::uint64_t length,
                        std::error_code& ec);

// The bytes written to a socket that its peer has not acknowledged yet, sent
// or still queued; none when the system cannot say. They go down only as the
// peer takes bytes in.
std::optional<std::uint64_t> unacknowledged_bytes(int socket);

// Holds back partial segments of a socket while set, so a header and the
// body that follows leave together; clearing it sends what is held.
void set_cork(int socket, bool on);

}  // namespace veldra::platform
