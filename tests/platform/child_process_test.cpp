// Children as the platform starts them: pipes, descriptors, process group,
// death signal, start failures, ending and collecting; and runs under a
// supervisor of their own.
#include <gtest/gtest.h>

#include "support/descriptor_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "backend/process/stray_processes.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/marked_processes.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::platform {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

// Everything until end of file.
std::string read_all(const UniqueFd& fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The first line, read byte by byte so nothing after it is consumed.
std::string read_line(const UniqueFd& fd) {
    std::string out;
    char c;
    while (::read(fd.get(), &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
}

bool wait_readable(const UniqueFd& fd, int timeout_ms) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!stat || !std::getline(stat, content)) return true;
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

ChildCommand command(std::filesystem::path program, std::vector<std::string> arguments = {}) {
    ChildCommand c;
    c.program = std::move(program);
    c.arguments = std::move(arguments);
    return c;
}

ChildProcess started(ChildCommand c) {
    auto child = start_child(std::move(c));
    if (!child) throw std::runtime_error("start failed: " + error_text(child.error()));
    return std::move(*child);
}

TEST(ChildProcess, PipesExitCodeAndEnvironment) {
    ::setenv("VELDRA_TEST_INHERITED", "kept", 1);
    ::setenv("VELDRA_TEST_REPLACED", "old", 1);
    auto c = command("/bin/sh", {"-c", "echo \"$VELDRA_TEST_INHERITED $VELDRA_TEST_REPLACED $VELDRA_TEST_NEW\"; "
                                       "echo err >&2; exit 7"});
    c.environment = {{"VELDRA_TEST_REPLACED", "new"}, {"VELDRA_TEST_NEW", "a=b"}};
    auto child = started(std::move(c));
    const auto out = child.take_stdout();
    const auto err = child.take_stderr();
    const auto exit_fd = child.take_exit_descriptor();
    EXPECT_EQ(read_all(out), "kept new a=b\n");
    EXPECT_EQ(read_all(err), "err\n");
    ASSERT_TRUE(wait_readable(exit_fd, 5000));
    std::error_code ec;
    auto exit = child.peek_exit(ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 7);
    EXPECT_EQ(exit->signal, 0);
    // Peeking does not collect: the child is still there to be reaped.
    EXPECT_TRUE(child.peek_exit(ec));
    EXPECT_FALSE(child.reap());
    ::unsetenv("VELDRA_TEST_INHERITED");
    ::unsetenv("VELDRA_TEST_REPLACED");
}

TEST(ChildProcess, StandardInputIsAPipeOnlyWhenAskedFor) {
    // `cat` ends only at end of file: the write end must reach nobody else.
    const std::vector<std::string> script = {"-c", "readlink /proc/self/fd/0; cat; echo end"};
    auto plain = started(command("/bin/sh", script));
    EXPECT_FALSE(plain.take_stdin());
    const auto plain_out = plain.take_stdout();
    EXPECT_EQ(read_all(plain_out), "/dev/null\nend\n");
    EXPECT_FALSE(plain.reap());

    auto c = command("/bin/sh", script);
    c.stdin_pipe = true;
    auto piped = started(std::move(c));
    auto in = piped.take_stdin();
    ASSERT_TRUE(in);
    EXPECT_TRUE(::fcntl(in.get(), F_GETFD) & FD_CLOEXEC);
    const auto out = piped.take_stdout();
    EXPECT_TRUE(read_line(out).starts_with("pipe:"));
    ASSERT_EQ(::write(in.get(), "to child\n", 9), 9);
    in.reset();
    EXPECT_EQ(read_all(out), "to child\nend\n");
    EXPECT_FALSE(piped.reap());
}

TEST(ChildProcess, StandardErrorIntoAGivenDescriptor) {
    TempDir dir;
    test::write_file(dir / "child.log", "earlier\n");
    // Opened at offset 0: only the shared append flag keeps "earlier".
    const int log = ::open((dir / "child.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log, 0);
    // The child writes only after the descriptor is closed here: it is
    // borrowed for the start alone.
    auto c = command("/bin/sh", {"-c", "read go; echo out; echo err >&2"});
    c.stdin_pipe = true;
    c.stderr_fd = log;
    auto child = started(std::move(c));
    ::close(log);
    EXPECT_FALSE(child.take_stderr());
    auto in = child.take_stdin();
    ASSERT_EQ(::write(in.get(), "\n", 1), 1);
    in.reset();
    const auto out = child.take_stdout();
    EXPECT_EQ(read_all(out), "out\n");
    EXPECT_FALSE(child.reap());
    EXPECT_EQ(test::read_file(dir / "child.log"), "earlier\nerr\n");
}

TEST(ChildProcess, OwnGroupDeathSignalAndCleanInheritance) {
    ignore_sigpipe();
    // Held without close-on-exec: still not inherited.
    const int plain = ::open("/dev/null", O_RDONLY);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    TempDir dir;
    test::write_file(dir / "probe.py",
                     std::string(test::kOpenDescriptorsPython) +
                     "import ctypes\n"
                     "sig = ctypes.c_int(0)\n"
                     "ctypes.CDLL(None).prctl(2, ctypes.byref(sig))  # PR_GET_PDEATHSIG\n"
                     "print(open_fds, os.readlink('/proc/self/fd/0'),\n"
                     "      os.getpgid(0) == os.getpid(), sig.value)\n");
    // A bare name is looked up on PATH.
    auto child = started(command("python3", {(dir / "probe.py").string()}));
    const auto out = child.take_stdout();
    const std::string printed = read_all(out);
    ::close(plain);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_FALSE(child.reap());
    EXPECT_EQ(printed, "[0, 1, 2] /dev/null True 9\n");

    // The backend's ignored SIGPIPE and any blocked signals stay behind.
    auto plain_child = started(command("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}));
    const auto status = plain_child.take_stdout();
    EXPECT_EQ(read_all(status), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_FALSE(plain_child.reap());
}

TEST(ChildProcess, FailuresToStartCarryTheSystemsError) {
    TempDir dir;
    test::write_file(dir / "plain.txt", "text");
    struct Case {
        const char* name;
        ChildCommand command;
        std::errc error;
    };
    auto in_missing_folder = command("/bin/true");
    in_missing_folder.current_folder = dir / "gone";
    auto bad_name = command("/bin/true");
    bad_name.environment = {{"A=B", "c"}};
    auto closed_log = command("/bin/true");
    closed_log.stderr_fd = 1 << 20;
    const std::vector<Case> cases = {
        {"missing", command(dir / "none"), std::errc::no_such_file_or_directory},
        {"bare name not on PATH", command("veldra-no-such-program"), std::errc::no_such_file_or_directory},
        {"not executable", command(dir / "plain.txt"), std::errc::permission_denied},
        {"a folder", command(dir.path()), std::errc::permission_denied},
        {"missing working folder", in_missing_folder, std::errc::no_such_file_or_directory},
        {"argument with NUL", command("/bin/true", {std::string("a\0b", 3)}), std::errc::invalid_argument},
        {"variable name with =", bad_name, std::errc::invalid_argument},
        {"standard error into a closed descriptor", closed_log, std::errc::bad_file_descriptor},
    };
    for (const auto& c : cases) {
        auto child = start_child(c.command);
        ASSERT_FALSE(child) << c.name;
        EXPECT_TRUE(child.error() == c.error) << c.name << ": " << error_text(child.error());
    }
}

TEST(ChildProcess, KillGroupEndsDescendants) {
    auto child = started(command("/bin/sh", {"-c", "sleep 30 & echo $!; sleep 30"}));
    const auto out = child.take_stdout();
    const auto exit_fd = child.take_exit_descriptor();
    const pid_t grandchild = static_cast<pid_t>(std::stol(read_line(out)));
    std::error_code ec;
    EXPECT_FALSE(child.peek_exit(ec));
    EXPECT_FALSE(ec);
    child.kill_group();
    ASSERT_TRUE(wait_readable(exit_fd, 5000));
    auto exit = child.peek_exit(ec);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return process_gone(grandchild); }, 10s));
    EXPECT_FALSE(child.reap());
    child.kill_group();  // collected: nothing to do, nothing to fail
}

TEST(ChildProcess, AnAbandonedChildIsKilledAndCollected) {
    pid_t pid = 0;
    pid_t grandchild = 0;
    {
        auto child = started(command("/bin/sh", {"-c", "sleep 30 & echo $!; sleep 30"}));
        pid = child.pid();
        const auto out = child.take_stdout();
        grandchild = static_cast<pid_t>(std::stol(read_line(out)));
    }
    // Collected, not left a zombie: the entry disappears.
    EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 2s));
    EXPECT_TRUE(test::eventually([&] { return process_gone(grandchild); }, 10s));
}

TEST(ChildProcess, StartsFromAnyThreadAndOutlivesIt) {
    // The death signal follows the forking thread: a child started at the
    // request of a thread that then ends must keep running.
    std::optional<ChildStart> child;
    std::thread([&] { child.emplace(start_child(command("/bin/sh", {"-c", "sleep 0.3; echo alive"}))); }).join();
    ASSERT_TRUE(*child);
    const auto out = (**child).take_stdout();
    EXPECT_EQ(read_all(out), "alive\n");
    EXPECT_FALSE((**child).reap());
}

ChildCommand supervised(std::string script) {
    auto c = command("/bin/sh", {"-c", std::move(script)});
    c.supervised = true;
    return c;
}

// The supervisor hands the program's pipes on untouched, ends by itself once
// the program has ended and left nothing, and ends as the program did.
TEST(SupervisedRun, EndsAsItsProgramDid) {
    struct Case {
        const char* name;
        std::string script;
        ChildExit exit;
    };
    const std::vector<Case> cases = {
        {"success", "echo out; echo err >&2", {0, 0}},
        {"an exit code", "echo out; echo err >&2; exit 3", {3, 0}},
        {"a signal the supervisor watches for itself", "echo out; echo err >&2; kill -s TERM $$", {0, SIGTERM}},
        {"a signal that dumps core", "echo out; echo err >&2; kill -s SEGV $$", {0, SIGSEGV}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto run = supervised(c.script);
        run.current_folder = dir.path();  // a core file, if any, lands here
        auto child = started(std::move(run));
        const auto out = child.take_stdout();
        const auto err = child.take_stderr();
        const auto exit_fd = child.take_exit_descriptor();
        EXPECT_EQ(read_all(out), "out\n");
        EXPECT_EQ(read_all(err), "err\n");
        ASSERT_TRUE(wait_readable(exit_fd, 10000));
        std::error_code ec;
        const auto exit = child.peek_exit(ec);
        ASSERT_TRUE(exit) << ec.message();
        EXPECT_EQ(exit->code, c.exit.code);
        EXPECT_EQ(exit->signal, c.exit.signal);
        EXPECT_FALSE(child.reap());
    }
}

// What the program leaves, wherever it went, comes to the supervisor and
// runs on until the run is ended; then all of it goes before the supervisor
// ends, the child of a helper that reads as ended while it goes on included.
TEST(SupervisedRun, WhatTheProgramLeftEndsWithTheRun) {
    TempDir dir;
    const std::string token = dir.path().string();
    test::StrayGuard guard{token};
    test::EscapeeGuard escapee;
    test::EscapeeGuard helped;
    const auto pid_file = dir / "strays";
    auto child = started(supervised(test::leave_strays_sh(token, pid_file) + test::leave_escapee_sh(escapee.nonce) +
                                    test::leave_dying_helper_sh(helped.nonce) + "echo done; exit 3"));
    const auto out = child.take_stdout();
    const auto program_end = child.take_program_end_descriptor();
    const auto exit_fd = child.take_exit_descriptor();
    // Nothing left holds the output: the supervisor keeps no copy of it.
    EXPECT_EQ(read_all(out), "done\n");
    ASSERT_TRUE(wait_readable(program_end, 10000));
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto pids = test::pids_in(pid_file);
            return pids.size() == 2 && test::stray_alive(pids[0], token) && test::stray_alive(pids[1], token) &&
                   test::escapees_of(escapee.nonce).size() == 1 && test::escapees_of(helped.nonce).size() == 1;
        },
        20s));
    const pid_t orphan = test::escapees_of(escapee.nonce)[0];
    ASSERT_TRUE(test::eventually([&] {
        const auto place = process_place(orphan);
        return place && place->parent == child.pid();
    }));
    EXPECT_FALSE(wait_readable(exit_fd, 0));

    child.end_run();
    ASSERT_TRUE(wait_readable(exit_fd, 20000));
    // Gone, not only killed, once the supervisor has ended.
    EXPECT_EQ(test::strays_of(token), std::vector<pid_t>{});
    EXPECT_EQ(test::escapees_of(escapee.nonce), std::vector<pid_t>{});
    EXPECT_EQ(test::escapees_of(helped.nonce), std::vector<pid_t>{});
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(orphan)));
    std::error_code ec;
    const auto exit = child.peek_exit(ec);
    ASSERT_TRUE(exit) << ec.message();
    EXPECT_EQ(exit->code, 3);
    EXPECT_FALSE(child.reap());
}

// Ended mid-run, the program goes with everything it started: its exit is
// the kill's. Abandoned, the run is ended before the owner goes on.
TEST(SupervisedRun, EndedOrAbandonedMidRun) {
    for (const bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "ended");
        test::EscapeeGuard escapee;
        std::optional<ChildProcess> child = started(supervised(test::leave_escapee_sh(escapee.nonce) + "sleep 600"));
        ASSERT_TRUE(test::eventually([&] { return test::escapees_of(escapee.nonce).size() == 1; }, 10s));
        const pid_t supervisor = child->pid();
        if (abandon) {
            child.reset();
        } else {
            child->end_run();
            const auto exit_fd = child->take_exit_descriptor();
            ASSERT_TRUE(wait_readable(exit_fd, 20000));
            std::error_code ec;
            const auto exit = child->peek_exit(ec);
            ASSERT_TRUE(exit) << ec.message();
            EXPECT_EQ(exit->signal, SIGKILL);
            EXPECT_FALSE(child->reap());
        }
        EXPECT_EQ(test::escapees_of(escapee.nonce), std::vector<pid_t>{});
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(supervisor)));
    }
}

// The supervisor lives as long as the run: it must hold nothing of the
// backend's (its listening socket, its database, its bridge pipes).
TEST(SupervisedRun, TheSupervisorHoldsOnlyItsOwn) {
    TempDir dir;
    test::write_file(dir / "held", "");
    const int held = ::open((dir / "held").c_str(), O_RDONLY);  // not close-on-exec
    ASSERT_GE(held, 0);
    auto c = supervised("read x");
    c.stdin_pipe = true;
    auto child = started(std::move(c));
    ::close(held);
    std::map<int, std::string> open;
    const auto fds = "/proc/" + std::to_string(child.pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        open[std::stoi(entry.path().filename())] = std::filesystem::read_symlink(entry.path(), ec).string();
    }
    ASSERT_EQ(open.size(), 5u);
    for (const int fd : {0, 1, 2}) EXPECT_EQ(open[fd], "/dev/null") << fd;
    std::vector<std::string> others;
    for (const auto& [fd, target] : open) {
        if (fd > 2) others.push_back(target.substr(0, target.find(':')));
    }
    std::ranges::sort(others);
    // Its signal descriptor, and the pipe it closes when the program ends.
    EXPECT_EQ(others, (std::vector<std::string>{"anon_inode", "pipe"}));
    child.take_stdin().reset();
    EXPECT_FALSE(child.reap());
}

}  // namespace
}  // namespace veldra::platform
