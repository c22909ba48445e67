// run_worker against stand-in programs: capture, lines, failures, time-out,
// cancellation and what the child inherits.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "backend/process/stray_processes.hpp"
#include "backend/process/worker_fixture.hpp"
#include "platform/process.hpp"
#include "platform/shell_open.hpp"
#include "support/descriptor_probe.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failure message is kUnfinished followed by the stderr tail. The time-out and stop texts stand
// alone.
const std::string kUnfinished = "Bộ căn chưa hoàn thành. Mốc đã duyệt được giữ nguyên. ";
const std::string kTimedOut = "Bộ căn quá thời gian. Mốc đã duyệt được giữ nguyên.";
const std::string kStopped = "Đã dừng.";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

WorkerRun run_of(const std::filesystem::path& program, std::chrono::seconds timeout = 30s) {
    WorkerRun run;
    run.program = program;
    run.timeout = timeout;
    return run;
}

pid_t as_pid(const std::string& line) { return static_cast<pid_t>(std::stol(line)); }

TEST(WorkerOutput, KeepsTheTailAndHandsOutLines) {
    std::string megabyte;
    // This builds the same bytes the first Python case writes: 131072 lines of 8 bytes each, which
    // is 1048576 bytes in all.
    for (int i = 0; i < 131072; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "%07d\n", i);
        megabyte += line;
    }
    struct Case {
        const char* name;
        std::string writes;  // Python statements writing to `out`
        std::string stdout_text;
        std::optional<std::vector<std::string>> lines;
    };
    // The cases cover the following: stdout keeps its last 20000 bytes; lines drop a trailing CR
    // and skip empty lines; a final unterminated line is still handed out; a long line is cut to
    // 8192 bytes; a line split across reads is joined; invalid bytes become U+FFFD. nullopt skips
    // the line check.
    const std::vector<Case> cases = {
        {"1 MB keeps exactly the last 20000 bytes",
         "out.write(''.join('%07d\\n' % i for i in range(131072)).encode())", megabyte.substr(megabyte.size() - 20000),
         std::nullopt},
        {"CR LF, an empty line and an unfinished last line", "out.write(b'first\\r\\n\\nlast')", "first\r\n\nlast",
         std::vector<std::string>{"first", "last"}},
        {"a long line is cut to 8192 bytes", "out.write(b'a' * 10000 + b'\\nb\\n')",
         repeat("a", 10000) + "\nb\n", std::vector<std::string>{repeat("a", 8192), "b"}},
        {"a line split across reads", "out.write(b'hel'); out.flush(); time.sleep(0.2); out.write(b'lo\\n')",
         "hello\n", std::vector<std::string>{"hello"}},
        {"a character cut at the window's front", "out.write('ă'.encode() * 10000 + b'x')",
         "\xEF\xBF\xBD" + repeat("ă", 9999) + "x", std::nullopt},
        {"invalid UTF-8 is replaced", "out.write(b'ok\\xff\\xe1\\x80\\n')", "ok\xEF\xBF\xBD\xEF\xBF\xBD\n",
         std::vector<std::string>{"ok\xEF\xBF\xBD\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Lines lines;
        auto run = run_of(py_script(dir, "w.py", "out = sys.stdout.buffer\n" + c.writes + "\n"));
        run.on_line = lines.callback();
        auto result = run_now(std::move(run));
        ASSERT_TRUE(result) << error_message(result);
        EXPECT_EQ(*result, c.stdout_text);
        if (c.lines) EXPECT_EQ(lines.got, *c.lines);
    }
}

TEST(WorkerOutput, LinesArriveInOrderWhileTheChildRuns) {
    TempDir dir;
    Lines lines;
    // 100000 bytes on stderr is more than a default Linux pipe holds. The run can only finish if
    // stderr is drained while stdout lines are read.
    auto run = run_of(py_script(dir, "w.py", "for i in range(2000): print(i)\nsys.stderr.write('x' * 100000)\n"));
    run.on_line = lines.callback();
    auto result = run_now(std::move(run));
    ASSERT_TRUE(result) << error_message(result);
    ASSERT_EQ(lines.got.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(lines.got[i], std::to_string(i));
}

TEST(WorkerFailures, KindExitCodeMessageAndLog) {
    struct Case {
        const char* name;
        std::string script;  // sh
        std::string kind;
        int exit_code;
        std::string log;
    };
    // A known fatal-error marker on stderr makes the kind native_runtime_fault whatever the exit
    // code. Death by a signal reports exitCode 128 plus the signal, and "signal" stays null.
    const std::vector<Case> cases = {
        {"marker with exit 3", "echo 'Fatal Python error: Segmentation fault' >&2\nexit 3", "native_runtime_fault", 3,
         "Fatal Python error: Segmentation fault\n"},
        {"other marker", "printf 'Windows fatal exception: access violation' >&2\nexit 1", "native_runtime_fault", 1,
         "Windows fatal exception: access violation"},
        {"plain failure", "echo 'lỗi: không đọc được tệp' >&2\nexit 5", "worker_failed", 5,
         "lỗi: không đọc được tệp\n"},
        {"failure without output", "exit 1", "worker_failed", 1, ""},
        {"SIGSEGV", "echo crash >&2\nkill -s SEGV $$", "native_runtime_fault", 128 + SIGSEGV, "crash\n"},
        {"SIGKILL", "kill -s KILL $$", "native_runtime_fault", 128 + SIGKILL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto run = run_of(sh_script(dir, "w.sh", c.script));
        run.current_folder = dir.path();  // a core file, if any, lands here
        auto result = run_now(std::move(run));
        const auto* failure = failure_of(result);
        ASSERT_TRUE(failure) << error_message(result);
        EXPECT_EQ(failure->message, kUnfinished + c.log);
        // The detail always carries all four keys. The log in the detail equals the text appended
        // to kUnfinished.
        EXPECT_EQ(failure->detail, (Json{{"kind", c.kind}, {"exitCode", c.exit_code}, {"signal", nullptr}, {"log", c.log}}));
    }
}

TEST(WorkerFailures, LogKeepsFourThousandBytesAndMessageSevenHundredCharacters) {
    TempDir dir;
    // 4001 bytes: the window starts inside the first "ă".
    auto run = run_of(py_script(dir, "w.py", "sys.stderr.buffer.write('ă'.encode() * 2000 + b'x')\nsys.exit(2)\n"));
    auto result = run_now(std::move(run));
    const auto* failure = failure_of(result);
    ASSERT_TRUE(failure) << error_message(result);
    const std::string log = "\xEF\xBF\xBD" + repeat("ă", 1999) + "x";
    EXPECT_EQ(failure->detail["log"], log);
    // The message keeps the last 700 characters, not bytes: 699 'ă' and "x". The leading U+FFFD of
    // the 4000-byte log therefore falls outside it.
    EXPECT_EQ(failure->message, kUnfinished + repeat("ă", 699) + "x");
    EXPECT_EQ(failure->detail["kind"], "worker_failed");
}

TEST(WorkerStart, FailuresToStartAreTheSystemsText) {
    TempDir dir;
    test::write_file(dir / "plain.txt", "not a program");
    const auto ok = sh_script(dir, "ok.sh", "exit 0");
    struct Case {
        const char* name;
        std::filesystem::path program;
        std::optional<std::filesystem::path> folder;
        std::string message;
    };
    // Start failures are plain Errors whose message is the system's text. A bare name is searched
    // for and missing, and a missing working folder fails the start even though the program
    // exists.
    const std::vector<Case> cases = {
        {"missing program", dir / "nothing", std::nullopt, "No such file or directory"},
        {"missing bare name", "veldra-no-such-program", std::nullopt, "No such file or directory"},
        {"not executable", dir / "plain.txt", std::nullopt, "Permission denied"},
        {"missing working folder", ok, dir / "gone", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_of(c.program);
        run.current_folder = c.folder;
        auto result = run_now(std::move(run));
        ASSERT_FALSE(result);
        ASSERT_TRUE(std::holds_alternative<Error>(result.error()));
        EXPECT_EQ(error_message(result), c.message);
    }
}

TEST(WorkerStart, WorkingFolderIsUsed) {
    TempDir dir;
    std::filesystem::create_directories(dir / "work");
    // /bin/pwd prints its working folder, so the output shows directly which folder the child ran
    // in.
    auto run = run_of("/bin/pwd");
    run.current_folder = dir / "work";
    auto result = run_now(std::move(run));
    ASSERT_TRUE(result) << error_message(result);
    EXPECT_EQ(*result, (dir / "work").string() + "\n");
}

TEST(WorkerTimeout, KillsTheWholeGroup) {
    TempDir dir;
    Lines lines;
    // The shell starts a background sleep, prints its id, writes "going" to stderr, then sleeps
    // itself. The 1-second time-out must kill both, not just the shell.
    auto run = run_of(sh_script(dir, "w.sh", "sleep 30 &\necho $!\necho going >&2\nsleep 30\n"), 1s);
    run.on_line = lines.callback();
    const auto began = Clock::now();
    auto result = run_now(std::move(run));
    // Well under the 30-second sleeps, so the time-out cut the run short instead of waiting for
    // the children.
    EXPECT_LT(Clock::now() - began, 5s);
    const auto* failure = failure_of(result);
    ASSERT_TRUE(failure) << error_message(result);
    EXPECT_EQ(failure->message, kTimedOut);
    EXPECT_EQ(failure->detail, (Json{{"kind", "worker_timeout"}, {"exitCode", 128 + SIGKILL}, {"signal", nullptr},
                                     {"log", "going\n"}}));
    ASSERT_EQ(lines.got.size(), 1u);
    // The background sleep is gone too. This shows the whole process group was killed, not only
    // the shell.
    EXPECT_TRUE(eventually([&] { return process_gone(as_pid(lines.got[0])); }, 10s));
}

TEST(WorkerTimeout, OutputHeldPastTheTimeOutIsATimeOutEvenAfterExitZero) {
    TempDir dir;
    Lines lines;
    // The child ends at once; what it left behind holds the output.
    auto run = run_of(sh_script(dir, "w.sh", "sleep 30 &\necho $!\nexit 0\n"), 1s);
    run.on_line = lines.callback();
    auto result = run_now(std::move(run));
    const auto* failure = failure_of(result);
    ASSERT_TRUE(failure) << error_message(result);
    EXPECT_EQ(failure->message, kTimedOut);
    EXPECT_EQ(failure->detail["kind"], "worker_timeout");
    EXPECT_EQ(failure->detail["exitCode"], 0);
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_TRUE(eventually([&] { return process_gone(as_pid(lines.got[0])); }, 10s));
}

TEST(WorkerCancel, BeforeTheCallNothingStarts) {
    TempDir dir;
    auto run = run_of(sh_script(dir, "w.sh", "touch started\n"));
    // The working folder is dir, so a started script would create dir/started. Its absence proves
    // nothing ran.
    run.current_folder = dir.path();
    run.token.cancel();
    auto result = run_now(std::move(run));
    EXPECT_EQ(error_message(result), kStopped);
    EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

TEST(WorkerCancel, DuringTheRunEndsTheGroup) {
    TempDir dir;
    Lines lines;
    CancellationToken token;
    auto run = run_of(sh_script(dir, "w.sh", "echo $$\nsleep 30 &\necho $!\nsleep 30\n"));
    run.token = token;
    // The callback cancels a copy of the token. The run stops, which shows that copies share one
    // cancellation state. The lock is taken after inner has released it, so the size read includes
    // the line just added.
    run.on_line = [&lines, token, inner = lines.callback()](const std::string& line) {
        inner(line);
        std::lock_guard lock(lines.mutex);
        if (lines.got.size() == 2) token.cancel();
    };
    const auto began = Clock::now();
    auto result = run_now(std::move(run));
    EXPECT_LT(Clock::now() - began, 5s);
    EXPECT_EQ(error_message(result), kStopped);
    ASSERT_EQ(lines.got.size(), 2u);
    // Both the shell, from $$, and its background sleep must be gone, not only the direct child.
    for (const auto& line : lines.got) EXPECT_TRUE(eventually([&] { return process_gone(as_pid(line)); }, 10s)) << line;
}

TEST(WorkerDrain, OutputHeldOpenEndsAfterTheGrace) {
    TempDir dir;
    Lines lines;
    // The shell exits at once, but its background sleep still holds stdout open.
    auto run = run_of(sh_script(dir, "w.sh", "sleep 30 &\necho $!\nexit 0\n"));
    run.on_line = lines.callback();
    const auto began = Clock::now();
    auto result = run_now(std::move(run));
    const auto took = Clock::now() - began;
    ASSERT_TRUE(result) << error_message(result);
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_EQ(*result, lines.got[0] + "\n");
    // The run waits out kWorkerDrainGrace for stdout to close, then ends as a success with what
    // was collected. The 3-second margin allows for scheduling.
    EXPECT_GE(took, kWorkerDrainGrace);
    EXPECT_LT(took, kWorkerDrainGrace + 3s);
    EXPECT_TRUE(eventually([&] { return process_gone(as_pid(lines.got[0])); }, 10s));
}

TEST(WorkerDrain, CancelWhileDrainingEndsAtOnce) {
    TempDir dir;
    Lines lines;
    CancellationToken token;
    auto run = run_of(sh_script(dir, "w.sh", "echo $$\nsleep 30 &\necho $!\nexit 0\n"));
    run.on_line = lines.callback();
    run.token = token;
    const auto pids = [&lines] {
        std::lock_guard lock(lines.mutex);
        return lines.got;
    };
    // The canceller thread writes this and the main thread reads it, hence atomic. It stays at the
    // default if the wait fails, which the assertion after join catches.
    std::atomic<Clock::time_point> cancelled_at{};
    // Cancels once the child has ended and only the left-behind process
    // holds the output.
    std::jthread canceller([&, token] {
        // Cancels only once both ids are seen and the shell itself is gone. This leaves the run in
        // the drain, with the background sleep holding stdout.
        if (!eventually([&] { return pids().size() == 2 && process_gone(as_pid(pids()[0])); }, 10s)) return;
        cancelled_at = Clock::now();
        token.cancel();
    });
    auto result = run_now(std::move(run));
    const auto ended = Clock::now();
    canceller.join();
    ASSERT_NE(cancelled_at.load(), Clock::time_point{});
    // Waiting out the grace instead would take most of a second.
    EXPECT_LT(ended - cancelled_at.load(), kWorkerDrainGrace / 2);
    EXPECT_EQ(error_message(result), kStopped);
    ASSERT_EQ(lines.got.size(), 2u);
    EXPECT_TRUE(eventually([&] { return process_gone(as_pid(lines.got[1])); }, 10s));
}

// Whatever ends the run, nothing the worker started outlives it: neither a
// child left in its group with its output elsewhere, nor one that moved to a
// session of its own, nor one that also left the worker's environment, nor
// the child of a helper that reads as ended while it still goes on.
TEST(WorkerDescendants, NoneOutliveTheRun) {
    TempDir home;
    // As the backend's start-up does.
    begin_worker_supervision(home.path());
    enum class End { Exit, Cancel, TimeOut };
    struct Case {
        const char* name;
        End end;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"normal end", End::Exit, "<success>"},
        {"cancel", End::Cancel, kStopped},
        {"time-out", End::TimeOut, kTimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The directory path is unique, so the guards and stray_alive only match this case's own
        // descendants.
        const std::string token = dir.path().string();
        StrayGuard guard{token};
        EscapeeGuard escapee;
        EscapeeGuard helped;
        const auto pid_file = dir / "strays";
        // Ends when told to, by a file.
        auto run = run_of(sh_script(dir, "w.sh",
                                    leave_strays_sh(token, pid_file) + leave_escapee_sh(escapee.nonce) +
                                        leave_dying_helper_sh(helped.nonce) +
                                        "while [ ! -e go ]; do sleep 0.05; done\n"),
                          c.end == End::TimeOut ? 5s : 30s);
        run.current_folder = dir.path();
        CancellationToken token_of_run;
        run.token = token_of_run;
        std::atomic<bool> seen_alive = false;
        std::jthread driver([&] {
            // Waits until all four descendants run: two sleepers carrying the token, the escapee,
            // and the dying helper's child. Exit writes go, Cancel cancels, and TimeOut does
            // nothing so the 5 seconds run out. If they never all appear, go is written anyway so
            // the run ends.
            const bool alive = eventually(
                [&] {
                    const auto pids = pids_in(pid_file);
                    return pids.size() == 2 && stray_alive(pids[0], token) && stray_alive(pids[1], token) &&
                           escapees_of(escapee.nonce).size() == 1 && escapees_of(helped.nonce).size() == 1;
                },
                20s);
            seen_alive = alive;
            if (c.end == End::Exit || !alive) write_file(dir / "go", "");
            if (c.end == End::Cancel) token_of_run.cancel();
        });
        auto result = run_now(std::move(run));
        driver.join();
        ASSERT_TRUE(seen_alive);
        EXPECT_EQ(error_message(result), c.outcome);
        // Every descendant must be gone within 10 seconds of the run ending, for each way the run
        // can end.
        for (const pid_t pid : pids_in(pid_file)) {
            EXPECT_TRUE(eventually([&] { return !stray_alive(pid, token); }, 10s)) << pid;
        }
        EXPECT_TRUE(eventually([&] { return escapees_of(escapee.nonce).empty(); }, 10s));
        EXPECT_TRUE(eventually([&] { return escapees_of(helped.nonce).empty(); }, 10s));
    }
}

// What the opener starts for the user is none of a job's business: a
// program that makes a session of its own there outlives the jobs after it.
TEST(WorkerDescendants, WhatTheOpenerStartedOutlivesTheJobs) {
    TempDir home, dir;
    begin_worker_supervision(home.path());
    EscapeeGuard opened;
    // The stand-in opener notes its id, leaves the program running and ends.
    write_script(dir / "bin" / "xdg-open", "/bin/sh",
                 "PATH=/usr/bin:/bin\necho $$ > '" + (dir / "opener").string() + "'\n" +
                     leave_escapee_sh(opened.nonce));
    const std::string path = platform::env_raw("PATH").value_or("");
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    const auto started = platform::open_with_shell(dir.path().string());
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(started);
    // Once the opener has ended, its program has a new parent.
    ASSERT_TRUE(eventually(
        [&] { return pids_in(dir / "opener").size() == 1 && process_gone(pids_in(dir / "opener")[0]); }, 10s));
    ASSERT_TRUE(eventually([&] { return escapees_of(opened.nonce).size() == 1; }, 10s));
    const pid_t program = escapees_of(opened.nonce)[0];

    // A job run after the opener, with supervision begun, must leave the opened program running.
    auto result = run_now(run_of(sh_script(dir, "w.sh", "exit 0\n")));
    ASSERT_TRUE(result) << error_message(result);
    EXPECT_TRUE(escapee_alive(program, opened.nonce));
}

TEST(WorkerEnvironment, RequestEntriesWinOverTheFixedOnes) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string printed;
    };
    // With no entries, the fixed values print 2, 1 and 1, and ${VD_EXTRA:--} prints "-" for the
    // unset variable. Request entries override OMP_NUM_THREADS and add VD_EXTRA with its space
    // kept.
    const std::vector<Case> cases = {
        {"fixed values", {}, "2 1 1 -\n"},
        {"request wins", {{"OMP_NUM_THREADS", "8"}, {"VD_EXTRA", "x y"}}, "8 1 1 x y\n"},
    };
    TempDir dir;
    const auto script = sh_script(dir, "w.sh",
                                  "echo \"$OMP_NUM_THREADS $OPENBLAS_NUM_THREADS $PYTHONNOUSERSITE ${VD_EXTRA:--}\"\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_of(script);
        run.environment = c.environment;
        auto result = run_now(std::move(run));
        ASSERT_TRUE(result) << error_message(result);
        EXPECT_EQ(*result, c.printed);
    }
}

TEST(WorkerEnvironment, OnlyStandardDescriptorsReachTheChild) {
    TempDir dir;
    // Held by the backend without close-on-exec: none may be inherited.
    const int plain = ::open("/dev/null", O_RDONLY);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const auto script = py_script(dir, "w.py",
                                  std::string(test::kOpenDescriptorsPython) +
                                      "print(open_fds, os.readlink('/proc/self/fd/0'))\n");
    auto result = run_now(run_of(script));
    ::close(plain);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(result) << error_message(result);
    // Only 0, 1 and 2 are open in the child, and stdin is /dev/null rather than anything of the
    // backend's.
    EXPECT_EQ(*result, "[0, 1, 2] /dev/null\n");
}

}  // namespace
}  // namespace veldra::test
