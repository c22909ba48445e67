#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "backend/process/stray_processes.hpp"
#include "platform/child_process.hpp"
#include "platform/marked_processes.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::platform {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max < 2) GTEST_SKIP() << "hard limit too low to lower the soft one";
    rlimit lowered = original;
    lowered.rlim_cur = original.rlim_max / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(raise_descriptor_limit(), static_cast<std::uint64_t>(original.rlim_max));
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &original);
}

TEST(ThreadPriority, OnlyTheCallingThreadIsLowered) {
    errno = 0;
    const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    ASSERT_EQ(errno, 0);
    int lowered = 0;
    std::thread([&] {
        lower_thread_priority();
        lowered = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    }).join();
    EXPECT_EQ(lowered, std::min(before + 10, 19));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

ChildProcess started(ChildCommand command) {
    auto child = start_child(std::move(command));
    if (!child) throw std::runtime_error("start failed");
    return std::move(*child);
}

// Only what carries the mark goes, wherever it went and whatever it forked
// while the sweep ran; the caller's own children are left to it to collect.
TEST(MarkedProcesses, KillsEveryCarrierAndNothingElse) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    const std::string token = dir.path().string();
    test::StrayGuard guard{token};
    // Marks of this run alone: another copy of this test may sweep meanwhile.
    const std::string a = "a" + token;
    const std::string b = "b" + token;
    const auto with = [&](ChildCommand command, std::optional<std::string> mark) {
        command.environment[test::kStrayVariable] = token;
        if (mark) command.environment["VD_TEST_MARK"] = *mark;
        return started(std::move(command));
    };
    // Still forking when the sweep begins; one child in a session of its own.
    auto forking = with({"/bin/sh",
                         {"-c", "setsid sleep 600 & i=0; while [ $i -lt 200 ]; do sleep 600 & i=$((i+1)); done; wait"}},
                        a);
    auto other_value = with({"/bin/sleep", {"600"}}, b);
    auto unmarked = with({"/bin/sleep", {"600"}}, std::nullopt);
    ASSERT_TRUE(test::eventually([&] { return test::strays_of(token).size() >= 8; }));
    // Passed over when it started before the given time.
    kill_marked_processes("VD_TEST_MARK", [&](std::string_view value) { return value == b; },
                          *process_start_time(other_value.pid()) + 1);
    ASSERT_TRUE(test::stray_alive(other_value.pid(), token));

    kill_marked_processes("VD_TEST_MARK", [&](std::string_view value) { return value == a; });

    auto left = test::strays_of(token);
    std::ranges::sort(left);
    std::vector<pid_t> kept{other_value.pid(), unmarked.pid()};
    std::ranges::sort(kept);
    EXPECT_EQ(left, kept);
    std::error_code ec;
    const auto exit = forking.peek_exit(ec);
    ASSERT_TRUE(exit) << ec.message();
    EXPECT_EQ(exit->signal, SIGKILL);
    EXPECT_FALSE(forking.reap());
}

// An environment that cannot be read whole, as in the middle of an exec, is
// read again rather than taken for one without the mark. The stand-in hides
// the pages around its mark for a moment.
TEST(MarkedProcesses, AnEnvironmentNotReadableYetIsReadAgain) {
    test::TempDir dir;
    const std::string token = dir.path().string();
    test::StrayGuard guard{token};
    const std::string mark = "hidden" + token;
    // Sorted by name, the mark lies between two paddings of some pages.
    ChildCommand hiding{"python3",
                        {"-c",
                         "import ctypes, os, sys, time\n"
                         "f = open('/proc/self/stat').read().rsplit(')', 1)[1].split()\n"
                         "start, end = int(f[47]), int(f[48])  # env_start, env_end\n"
                         "page = os.sysconf('SC_PAGE_SIZE')\n"
                         "low, high = -(-start // page) * page, end // page * page\n"
                         "libc = ctypes.CDLL(None)\n"
                         "libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]\n"
                         "assert libc.mprotect(low, high - low, 0) == 0\n"
                         "print('hidden', flush=True)\n"
                         "time.sleep(0.3)\n"
                         "libc.mprotect(low, high - low, 3)\n"
                         "time.sleep(600)\n"}};
    hiding.environment = {{"VD_PAD_A", std::string(3 * 4096, 'a')},
                          {"VD_TEST_MARK", mark},
                          {test::kStrayVariable, token},
                          {"VD_ZPAD", std::string(3 * 4096, 'z')}};
    auto child = started(std::move(hiding));
    const auto out = child.take_stdout();
    char line[7] = {};
    ASSERT_EQ(::read(out.get(), line, 6), 6);
    ASSERT_STREQ(line, "hidden");

    kill_marked_processes("VD_TEST_MARK", [&](std::string_view value) { return value == mark; });

    std::error_code ec;
    const auto exit = child.peek_exit(ec);
    ASSERT_TRUE(exit) << "still running";
    EXPECT_EQ(exit->signal, SIGKILL);
    EXPECT_FALSE(child.reap());
}

TEST(MarkedProcesses, StartTimeNamesALiveProcessOnly) {
    ChildCommand waiting{"/bin/sh", {"-c", "read x"}};
    waiting.stdin_pipe = true;
    auto child = started(std::move(waiting));
    const auto start = process_start_time(child.pid());
    ASSERT_TRUE(start);
    EXPECT_GE(*start, *process_start_time(::getpid()));
    child.take_stdin().reset();
    ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        return child.peek_exit(ec).has_value();
    }));
    // Ended but not collected: no longer a process to compare with.
    EXPECT_FALSE(process_start_time(child.pid()));
    EXPECT_FALSE(child.reap());
    EXPECT_FALSE(process_start_time(child.pid()));
}

}  // namespace
}  // namespace veldra::platform
