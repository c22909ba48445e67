// Folder locks held the two ways: shared holders side by side, an exclusive
// one waiting for them (told once), time limits, and folders that are none.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/update_files.hpp"
#include "support/temp_dir.hpp"

namespace veldra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two shared holders coexist, and an exclusive request with a 50 ms limit gives up empty with no
// error code set. The notice callback runs exactly once, not once per retry.
TEST(LockFolder, SharedHoldersKeepAnExclusiveOneWaitingUntilTheLastLetsGo) {
    test::TempDir dir;
    std::error_code ec;
    auto first = lock_folder(dir.path(), FolderLock::Shared, 0ms, nullptr, ec);
    auto second = lock_folder(dir.path(), FolderLock::Shared, 0ms, nullptr, ec);
    ASSERT_TRUE(first && second) << ec.message();

    int told = 0;
    EXPECT_FALSE(lock_folder(dir.path(), FolderLock::Exclusive, 50ms, [&] { ++told; }, ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(told, 1);

    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        std::error_code mine;
        // `std::nullopt` means no time limit, so this thread blocks until both shared holders have
        // gone.
        taken = lock_folder(dir.path(), FolderLock::Exclusive, std::nullopt, nullptr, mine).has_value();
    });
    first.reset();
    // With one shared holder left after the first `reset`, the waiter must still be blocked after
    // 50 ms.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(taken);
    second.reset();
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST(LockFolder, AnExclusiveHolderKeepsSharedOnesOut) {
    test::TempDir dir;
    std::error_code ec;
    auto held = try_lock_folder(dir.path(), ec);
    ASSERT_TRUE(held);
    int told = 0;
    // `try_lock_folder` took the folder exclusively, so a shared request waits its 30 ms and tells
    // once.
    EXPECT_FALSE(lock_folder(dir.path(), FolderLock::Shared, 30ms, [&] { ++told; }, ec));
    EXPECT_EQ(told, 1);
    held.reset();
    // With the folder free, a 0 ms limit succeeds at once, and because nothing waited the callback
    // is not called and `told` stays 1.
    EXPECT_TRUE(lock_folder(dir.path(), FolderLock::Shared, 0ms, [&] { ++told; }, ec));
    EXPECT_EQ(told, 1);
}

TEST(LockFolder, WhatIsNoFolderIsAnError) {
    test::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    {
        std::ofstream(dir / "file") << "x";
    }
    // A missing path, a plain file and a symlink to a real folder are each refused with an error
    // code; the link counts as no folder even though its target is one.
    for (const fs::path& path : {dir / "missing", dir / "file", dir / "link"}) {
        std::error_code ec;
        EXPECT_FALSE(lock_folder(path, FolderLock::Shared, std::nullopt, nullptr, ec)) << path;
        EXPECT_TRUE(ec) << path;
    }
}

}  // namespace
}  // namespace veldra::platform
