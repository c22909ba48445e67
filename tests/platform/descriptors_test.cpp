// Opening files to serve: only regular files, and never a wait on what else
// lies at the name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/descriptors.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Runs `open` on a thread of its own. Should it hang on the FIFO, a writer
// is opened there so the thread can end, and the test fails.
template <class Open>
auto without_waiting(const fs::path& fifo, Open open) {
    auto result = std::async(std::launch::async, open);
    if (result.wait_for(5s) == std::future_status::timeout) {
        ADD_FAILURE() << "opening waited on the FIFO";
        while (result.wait_for(10ms) == std::future_status::timeout) {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
    }
    return result.get();
}

TEST(OpenToServe, OnlyRegularFilesOpenAndNothingElseIsWaitedOn) {
    TempDir dir;
    test::write_file(dir / "song.mp3", "12345");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
    const auto folder = open_folder(dir.path());
    ASSERT_TRUE(folder);

    struct Case {
        const char* name;
        Beneath beneath;
        bool opened;
    };
    const Case cases[] = {
        {"song.mp3", Beneath::Opened, true},
        {"pipe.mp3", Beneath::Opened, false},
        {"folder", Beneath::Opened, false},
        {"missing.mp3", Beneath::Missing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        auto by_path = without_waiting(dir / "pipe.mp3", [&] { return open_regular_file(path); });
        std::optional<OpenFile> beneath;
        const Beneath how = without_waiting(dir / "pipe.mp3", [&] { return open_beneath(folder, c.name, beneath); });
        EXPECT_EQ(how, c.beneath);
        ASSERT_EQ(by_path.has_value(), c.opened);
        ASSERT_EQ(beneath.has_value(), c.opened);
        if (!c.opened) continue;
        for (const OpenFile* file : {&*by_path, &*beneath}) {
            EXPECT_EQ(file->size, 5u);
            // Reads on what is kept block as usual.
            EXPECT_EQ(::fcntl(file->fd.get(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        }
    }
}

// What a socket's peer has not acknowledged: none at first, held once the
// peer's window is full, less once the peer reads; nothing to say for what
// is no socket.
TEST(UnacknowledgedBytes, GoDownOnlyAsThePeerReads) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
    UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    UniqueFd sender(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    ASSERT_TRUE(sender);

    EXPECT_EQ(unacknowledged_bytes(sender.get()), 0u);
    const std::vector<char> block(1 << 20, 'x');
    while (::send(sender.get(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    // Settles once the peer's window is full, and holds there.
    std::optional<std::uint64_t> full;
    for (int i = 0; i < 50 && !full; ++i) {
        const auto before = unacknowledged_bytes(sender.get());
        std::this_thread::sleep_for(100ms);
        if (before && unacknowledged_bytes(sender.get()) == before) full = before;
    }
    ASSERT_TRUE(full);
    EXPECT_GT(*full, 0u);

    std::vector<char> sink(1 << 20);
    ASSERT_GT(::recv(peer.get(), sink.data(), sink.size(), MSG_WAITALL), 0);
    EXPECT_TRUE(test::eventually([&] { return unacknowledged_bytes(sender.get()).value_or(*full) < *full; }));

    TempDir dir;
    test::write_file(dir / "a.txt", "12345");
    const auto file = open_regular_file(dir / "a.txt");
    ASSERT_TRUE(file);
    EXPECT_FALSE(unacknowledged_bytes(file->fd.get()));
}

}  // namespace
}  // namespace veldra::platform
