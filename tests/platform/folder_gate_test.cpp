// A folder's gate held the two ways: shared holders side by side, an
// exclusive one waiting for them (told once), a change of kind that is
// refused leaving the lock as it was, and the lock handed to a child that
// keeps it after its parent has let go; what is no gate refused, a pipe
// without waiting on it.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/detached_process.hpp"
#include "platform/folder_gate.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kName = ".gate";

FolderGate open_gate(const fs::path& folder) {
    std::error_code ec;
    auto gate = FolderGate::open(folder, kName, ec);
    EXPECT_TRUE(gate) << ec.message();
    return std::move(*gate);
}

bool can_take(const fs::path& folder, FolderLock kind) {
    auto probe = open_gate(folder);
    std::error_code ec;
    const bool taken = probe.try_take(kind, ec);
    EXPECT_FALSE(ec) << ec.message();
    return taken;
}

TEST(FolderGate, SharedHoldersKeepAnExclusiveOneWaitingUntilTheLastLetsGo) {
    test::TempDir dir;
    auto first = open_gate(dir.path());
    auto second = open_gate(dir.path());
    std::error_code ec;
    ASSERT_TRUE(first.try_take(FolderLock::Shared, ec));
    ASSERT_TRUE(second.try_take(FolderLock::Shared, ec));

    int told = 0;
    auto third = open_gate(dir.path());
    EXPECT_FALSE(third.take(FolderLock::Exclusive, 50ms, [&] { ++told; }, ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(told, 1);

    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        std::error_code mine;
        taken = third.take(FolderLock::Exclusive, std::nullopt, nullptr, mine);
    });
    first.release();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(taken);
    second.release();
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(can_take(dir.path(), FolderLock::Shared));
}

// Never free while it changes kind: a refused change leaves the share, a
// share made exclusive and then shared again never lets anyone in between.
TEST(FolderGate, AChangeOfKindIsOneStep) {
    test::TempDir dir;
    auto mine = open_gate(dir.path());
    auto other = open_gate(dir.path());
    std::error_code ec;
    ASSERT_TRUE(mine.try_take(FolderLock::Shared, ec));
    ASSERT_TRUE(other.try_take(FolderLock::Shared, ec));
    EXPECT_FALSE(mine.try_take(FolderLock::Exclusive, ec));
    EXPECT_FALSE(ec);
    other.release();
    // Still shared: nobody gets it exclusively.
    EXPECT_FALSE(can_take(dir.path(), FolderLock::Exclusive));
    EXPECT_TRUE(can_take(dir.path(), FolderLock::Shared));

    ASSERT_TRUE(mine.try_take(FolderLock::Exclusive, ec));
    EXPECT_FALSE(can_take(dir.path(), FolderLock::Shared));
    ASSERT_TRUE(mine.try_take(FolderLock::Shared, ec));
    EXPECT_TRUE(can_take(dir.path(), FolderLock::Shared));
    EXPECT_FALSE(can_take(dir.path(), FolderLock::Exclusive));
}

TEST(FolderGate, AChildHandedTheGateHoldsItAfterItsParentLetGo) {
    test::TempDir dir;
    std::error_code ec;
    auto gate = open_gate(dir.path());
    ASSERT_TRUE(gate.try_take(FolderLock::Exclusive, ec));
    auto child = start_detached({.program = "/bin/sleep", .arguments = {"30"}, .handed_fd = gate.descriptor()});
    ASSERT_TRUE(child) << child.error().message();
    { FolderGate gone = std::move(gate); }
    EXPECT_FALSE(can_take(dir.path(), FolderLock::Shared));
    child->kill();
    EXPECT_TRUE(can_take(dir.path(), FolderLock::Exclusive));
}

// In a forked child, what `inherited` makes of descriptor 4: 0 when it is
// the gate (and no longer passed on), 1 when none, 2 when it is the gate
// but still passed on, 3 when another file's descriptor was taken.
int inherited_in_child(const fs::path& folder, int fd_4) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(fd_4, kInheritedGateFd) < 0) ::_exit(9);
        auto gate = FolderGate::inherited(folder, kName);
        if (!gate) ::_exit(::fcntl(kInheritedGateFd, F_GETFD) >= 0 ? 1 : 3);
        ::_exit((::fcntl(gate->descriptor(), F_GETFD) & FD_CLOEXEC) ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FolderGate, OnlyTheGateItselfIsTakenAsInherited) {
    test::TempDir dir;
    auto gate = open_gate(dir.path());
    EXPECT_EQ(inherited_in_child(dir.path(), gate.descriptor()), 0);
    {
        std::ofstream(dir / "other") << "x";
    }
    const int other = ::open((dir / "other").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(inherited_in_child(dir.path(), other), 1);
    test::TempDir elsewhere;
    auto foreign = open_gate(elsewhere.path());
    EXPECT_EQ(inherited_in_child(dir.path(), foreign.descriptor()), 1);
    ::close(other);
}

TEST(FolderGate, WhatIsNoGateIsAnError) {
    test::TempDir dir;
    fs::create_directories(dir / "with-link");
    fs::create_symlink(dir / "elsewhere", dir / "with-link" / kName);
    fs::create_directories(dir / "with-folder" / kName);
    // A pipe: refused (opened read-write, which waits for nobody).
    fs::create_directories(dir / "with-fifo");
    ASSERT_EQ(::mkfifo((dir / "with-fifo" / kName).c_str(), 0600), 0);
    for (const fs::path& path : {dir / "missing", dir / "with-link", dir / "with-folder", dir / "with-fifo"}) {
        std::error_code ec;
        EXPECT_FALSE(FolderGate::open(path, kName, ec)) << path;
        EXPECT_TRUE(ec) << path;
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Root may write anything: without that power, a file refuses it as it
// would anyone. Only this thread's powers go.
bool drop_override_powers() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A pipe it may only read, nobody at its other end: the gate falls back to
// opening it read-only, which would wait for a writer for good. The open
// runs in a child, so that waiting fails the test instead of hanging it.
TEST(FolderGate, APipeOnlyReadableIsRefusedWithoutWaitingForAWriter) {
    test::TempDir dir;
    const fs::path fifo = dir / kName;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0400), 0);
    enum Outcome { kRefused, kOpened, kNoError, kWritable };
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Writing is refused, or the read-only open is never tried.
        if (!drop_override_powers() || ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK) >= 0 || errno != EACCES) {
            ::_exit(kWritable);
        }
        std::error_code ec;
        const bool opened = FolderGate::open(dir.path(), kName, ec).has_value();
        ::_exit(opened ? kOpened : ec ? kRefused : kNoError);
    }
    int status = 0;
    const bool ended = test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the open waited on the pipe";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kRefused);
}

}  // namespace
}  // namespace veldra::platform
