#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace veldra::platform {
namespace {

using test::read_file;
using test::TempDir;

TEST(PlatformFiles, WriteSyncedReplacesAndRenameSyncedMovesOver) {
    TempDir dir;
    ASSERT_FALSE(write_file_synced(dir / "a", "first"));
    ASSERT_FALSE(write_file_synced(dir / "a", "2"));
    EXPECT_EQ(read_file(dir / "a"), "2");
    ASSERT_FALSE(write_file_synced(dir / "b", "new"));
    ASSERT_FALSE(rename_synced(dir / "b", dir / "a"));
    EXPECT_EQ(read_file(dir / "a"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "b"));
    EXPECT_TRUE(write_file_synced(dir / "missing" / "x", "y"));
    EXPECT_TRUE(rename_synced(dir / "nothing", dir / "a"));
}

TEST(PlatformFiles, IsLinkDoesNotFollow) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_TRUE(is_link(dir / "link"));
    EXPECT_FALSE(is_link(dir / "real"));
    EXPECT_FALSE(is_link(dir / "none"));
}

TEST(PlatformProcess, NamesAndDescriptors) {
    EXPECT_EQ(executable_name("VELDARIS"), "VELDARIS");
    std::error_code ec;
    EXPECT_EQ(current_executable(ec).filename(), "test_platform");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(set_cloexec(fds[0]));
    EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("VELDRA_TEST_EMPTY", "", 1);
    EXPECT_EQ(env_raw("VELDRA_TEST_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(env_raw("VELDRA_TEST_UNSET_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace veldra::platform
