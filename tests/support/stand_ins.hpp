#pragma once
// What may stand under a name the program reads whole, in place of the file
// it expects: each must be answered at once, never waited on nor read
// without end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

namespace veldra::test {

enum class StandIn { Fifo, Folder, Oversized, EndlessDevice };

struct StandInCase {
    StandIn kind;
    const char* name;
    // What a read by name answers for it.
    const char* refusal;
};

// The endless device comes last: a reader that does not refuse it cannot be
// stopped, and ends the test program.
inline constexpr StandInCase kStandIns[] = {
    {StandIn::Fifo, "a FIFO", "Invalid argument"},
    {StandIn::Folder, "a folder", "Is a directory"},
    {StandIn::Oversized, "a file one byte past the limit", "File too large"},
    {StandIn::EndlessDevice, "a link to /dev/zero", "Invalid argument"},
};

// Puts `kind` at `path`, folders above made; the oversized file is sparse,
// `limit` + 1 zero bytes.
inline void plant(const std::filesystem::path& path, StandIn kind, std::uint64_t limit) {
    namespace fs = std::filesystem;
    fs::create_directories(path.parent_path());
    std::error_code ec;
    fs::remove_all(path, ec);
    switch (kind) {
        case StandIn::Fifo:
            if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
            return;
        case StandIn::Folder: fs::create_directory(path); return;
        case StandIn::Oversized: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(limit + 1)) == 0;
            if (fd >= 0) ::close(fd);
            if (!sized) throw std::runtime_error("cannot size " + path.string());
            return;
        }
        case StandIn::EndlessDevice: fs::create_symlink("/dev/zero", path); return;
    }
}

// Runs `read` on a thread of its own and gives its result. A read still
// going after `deadline` fails the test: one waiting on the FIFO at `path`
// is let go by a writer that opens and closes it; one that is still going
// after that (reading an endless device) cannot be stopped, so the test
// program ends, failed.
template <class Read>
auto answered_promptly(const std::filesystem::path& path, Read read,
                       std::chrono::seconds deadline = std::chrono::seconds(20)) {
    using namespace std::chrono_literals;
    auto result = std::async(std::launch::async, read);
    if (result.wait_for(deadline) == std::future_status::timeout) {
        ADD_FAILURE() << "reading " << path << " did not answer within " << deadline.count() << " s";
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (result.wait_for(10ms) == std::future_status::timeout) {
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            if (std::chrono::steady_clock::now() > give_up) {
                std::fprintf(stderr, "reading %s never ends; giving up\n", path.c_str());
                std::fflush(stderr);
                std::_Exit(EXIT_FAILURE);
            }
        }
    }
    return result.get();
}

}  // namespace veldra::test
