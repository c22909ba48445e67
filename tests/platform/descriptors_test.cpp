// Opening files to serve: only regular files, and never a wait on what else
// lies at the name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/descriptors.hpp"
#include "support/temp_dir.hpp"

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

}  // namespace
}  // namespace veldra::platform
