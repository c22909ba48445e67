/*
 * Tests four groups of file and process helpers: writing a file and renaming one over another so
 * both land on disk, checking for a symbolic link without following it, small process helpers, and
 * handing a target to the desktop opener found on PATH. Several helpers return a value that tests
 * false on success and true on failure, so `ASSERT_FALSE` means the call worked.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/shell_open.hpp"
#include "support/temp_dir.hpp"

namespace veldra::platform {
namespace {

using test::read_file;
using test::TempDir;

TEST(PlatformFiles, WriteSyncedReplacesAndRenameSyncedMovesOver) {
    TempDir dir;
    ASSERT_FALSE(write_file_synced(dir / "a", "first"));
    // The second text is shorter than the first, so the file must be replaced whole: "first"
    // followed by "2" has to read back as "2", not "2irst".
    ASSERT_FALSE(write_file_synced(dir / "a", "2"));
    EXPECT_EQ(read_file(dir / "a"), "2");
    ASSERT_FALSE(write_file_synced(dir / "b", "new"));
    ASSERT_FALSE(rename_synced(dir / "b", dir / "a"));
    EXPECT_EQ(read_file(dir / "a"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "b"));
    // A parent folder that does not exist is not created, so the write reports failure.
    EXPECT_TRUE(write_file_synced(dir / "missing" / "x", "y"));
    EXPECT_TRUE(rename_synced(dir / "nothing", dir / "a"));
}

TEST(PlatformFiles, IsLinkDoesNotFollow) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real");
    // The link points at a real folder, so a check that followed it would see a directory; only a
    // check of the link itself answers true.
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_TRUE(is_link(dir / "link"));
    EXPECT_FALSE(is_link(dir / "real"));
    // A path that does not exist answers false rather than failing.
    EXPECT_FALSE(is_link(dir / "none"));
}

TEST(PlatformProcess, NamesAndDescriptors) {
    EXPECT_EQ(executable_name("VELDARIS"), "VELDARIS");
    std::error_code ec;
    // The path resolves to the running test binary itself.
    EXPECT_EQ(current_executable(ec).filename(), "test_platform");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The pipe is made without close-on-exec, so the flag read back below can only have been set
    // by `set_cloexec`.
    EXPECT_FALSE(set_cloexec(fds[0]));
    EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("VELDRA_TEST_EMPTY", "", 1);
    // A variable set to the empty string gives an engaged optional holding "", which is kept apart
    // from an unset variable's `nullopt`.
    EXPECT_EQ(env_raw("VELDRA_TEST_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(env_raw("VELDRA_TEST_UNSET_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace veldra::platform

namespace veldra::platform {
namespace {

// A stand-in opener on PATH records what it was given.
TEST(OpenWithShell, PassesTheTargetAsOneArgumentAndReportsAMissingOpener) {
    test::TempDir dir;
    const auto record = dir / "opened.txt";
    // The script writes its argument count and first argument, joined by '|', so "1|target" proves
    // the target came through as one unsplit argument.
    test::write_file(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.string() + "'\n");
    std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    ::setenv("PATH", (dir / "bin").c_str(), 1);
    // Space, semicolon and `$(...)` would each change the recorded text if a shell split or ran
    // the target.
    const std::string target = "/tmp/a folder; rm -rf x $(id)";
    EXPECT_TRUE(open_with_shell(target));
    // The opener may finish after `open_with_shell` returns: this waits up to 200 × 10 ms = 2 s
    // for the record, then 20 ms more so the write can end.
    for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) ::usleep(10000);
    ::usleep(20000);
    EXPECT_EQ(test::read_file(record), "1|" + target);

    ::setenv("PATH", (dir / "empty").c_str(), 1);
    auto missing = open_with_shell("/tmp");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Không mở được thư mục hoặc trình duyệt.");
}

}  // namespace
}  // namespace veldra::platform
