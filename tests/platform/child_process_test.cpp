// Children as the platform starts them: pipes, descriptors, process group,
// death signal, start failures, ending and collecting.
#include <gtest/gtest.h>

#include "support/descriptor_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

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
    EXPECT_TRUE(test::eventually([&] { return process_gone(grandchild); }, 1s));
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
    EXPECT_TRUE(test::eventually([&] { return process_gone(grandchild); }, 1s));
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

// Our children, as /proc lists them now.
std::vector<pid_t> own_children() {
    std::vector<pid_t> found;
    for (const pid_t pid : listed_processes()) {
        const auto place = process_place(pid);
        if (place && place->parent == ::getpid()) found.push_back(pid);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// As a subreaper this process adopts what its children leave running when
// they end. The sweep ends and collects those orphans, running or ended, but
// leaves its own children alone (running, or ended and not yet collected,
// whose exit status stays for their owner) and a kept session's orphans.
TEST(ChildProcess, AdoptedOrphansAreEndedAndCollected) {
    ASSERT_FALSE(become_subreaper());
    auto own = started(command("/bin/sleep", {"30"}));
    // Three orphans-to-be, each in a session of its own: one with an empty
    // environment, one kept, and one that ends at once.
    auto parent = started(command(
        "/bin/sh", {"-c", "setsid env -i /bin/sleep 30 >/dev/null 2>&1 & echo $!; "
                          "setsid /bin/sleep 30 >/dev/null 2>&1 & echo $!; "
                          "setsid /bin/true & wait $!; exit 3"}));
    const auto out = parent.take_stdout();
    const auto exit_fd = parent.take_exit_descriptor();
    const pid_t escapee = static_cast<pid_t>(std::stol(read_line(out)));
    const pid_t kept = static_cast<pid_t>(std::stol(read_line(out)));
    ASSERT_TRUE(wait_readable(exit_fd, 5000));
    ASSERT_TRUE(test::eventually([&] { return process_place(kept) && process_place(kept)->session == kept; }));
    {
        ForkNote note;
        note.note(kept, true);
    }
    forget_child(kept);
    EXPECT_EQ(process_place(escapee)->parent, ::getpid());

    end_adopted_children();
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(escapee)));
    std::vector<pid_t> expected{own.pid(), parent.pid(), kept};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(own_children(), expected);
    std::error_code ec;
    const auto parent_exit = parent.peek_exit(ec);
    ASSERT_TRUE(parent_exit);
    EXPECT_EQ(parent_exit->code, 3);
    EXPECT_FALSE(parent.reap());

    ::kill(kept, SIGKILL);
    own.kill_group();
    EXPECT_FALSE(own.reap());
    // Ended, the kept session's orphan is collected too.
    ASSERT_TRUE(test::eventually([&] { return process_place(kept) && process_place(kept)->ended; }));
    end_adopted_children();
    EXPECT_EQ(own_children(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace veldra::platform
