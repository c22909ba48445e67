#include "platform/run_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/child_process.hpp"

namespace veldra::platform {

namespace {

// While the run ends, how often the children are listed again: a listing is
// a snapshot taken while children come and go, and may miss one.
constexpr int kEndingLookMs = 100;

[[noreturn]] void fail_start(int report_fd) {
    const int code = errno;
    (void)!::write(report_fd, &code, sizeof code);
    ::_exit(127);
}

void close_span(int from, int to, int max_fd) {
    if (from > to) return;
    if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
    for (int fd = from; fd <= to && fd < max_fd; ++fd) ::close(fd);
}

// Closes every descriptor from 3 on but `a` and `b`.
void close_all_but(int a, int b, int max_fd) {
    if (a > b) std::swap(a, b);
    close_span(3, a - 1, max_fd);
    close_span(a + 1, b - 1, max_fd);
    close_span(b + 1, ~0U >> 1, max_fd);
}

// Calls `visit` with each child of this single-threaded process, as the
// kernel lists them now. No allocation: the list is parsed as it is read.
template <class Visit>
void for_each_child(Visit&& visit) {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[512];
    pid_t pid = 0;
    bool in_number = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c >= '0' && c <= '9') {
                pid = pid * 10 + (c - '0');
                in_number = true;
            } else if (in_number) {
                visit(pid);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number) visit(pid);
    ::close(fd);
}

// Ends this process as the program ended: the same exit code, or the same
// signal with its default action.
[[noreturn]] void end_as(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    // A core of the supervisor would be a copy of the backend.
    ::prctl(PR_SET_DUMPABLE, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

}  // namespace

[[noreturn]] void supervise_run(const SupervisorPlan& plan) {
    // SIGCHLD and SIGTERM wait, blocked, on a signal descriptor. The
    // backend's handlers, or an ignored SIGCHLD, must not get in the way.
    sigset_t watched;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGCHLD);
    ::sigaddset(&watched, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    // Out of the backend's group: what a terminal sends there does not cut
    // the run's end short.
    ::setpgid(0, 0);
    // Orphans of the run come here; the backend's death asks for the end.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        fail_start(plan.report_fd);
    }
    if (::getppid() != plan.parent) ::_exit(127);
    const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) fail_start(plan.report_fd);

    const pid_t self = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) fail_start(plan.report_fd);
    if (program == 0) {
        ::setpgid(0, 0);
        // Should the supervisor ever be killed, the program goes with it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_start(plan.report_fd);
        if (::getppid() != self) ::_exit(127);
        exec_prepared(plan.in_fd, plan.out_fd, plan.err_fd, plan.report_fd, plan.folder, plan.path, plan.argv,
                      plan.envp, plan.max_fd);
    }
    ::setpgid(program, program);
    // None of the backend's descriptors stays, nor the run's pipes, whose
    // end the readers see once the run's processes are gone.
    ::dup2(plan.null_fd, 0);
    ::dup2(plan.null_fd, 1);
    ::dup2(plan.null_fd, 2);
    close_all_but(signals, plan.program_end_fd, plan.max_fd);

    bool ended = false;      // the program has ended...
    bool collected = false;  // ...and been collected
    bool ending = false;
    int status = 0;
    for (;;) {
        if (!ended) {
            siginfo_t info{};
            ended = ::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    info.si_pid == program;
            if (ended) ::close(plan.program_end_fd);
        }
        // The program's group goes at once; its id stays ours until the
        // program is collected.
        if (ending && !collected) {
            ::kill(-program, SIGKILL);
            ::kill(program, SIGKILL);
        }
        // What has ended is collected; while the run ends, the rest is killed.
        bool others = false;
        for_each_child([&](pid_t child) {
            if (child == program && !collected) return;
            others = true;
            if (ending) ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, WNOHANG);
        });
        if (ended && !collected && (ending || !others)) {
            while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
            }
            collected = true;
        }
        if (collected) {
            pid_t got;
            do {
                got = ::waitpid(-1, nullptr, WNOHANG);
            } while (got > 0 || (got < 0 && errno == EINTR));
            // Nothing of the run is left.
            if (got < 0) end_as(status);
        }

        pollfd wake{signals, POLLIN, 0};
        if (::poll(&wake, 1, ending ? kEndingLookMs : -1) > 0) {
            signalfd_siginfo got[8];
            const ssize_t n = ::read(signals, got, sizeof got);
            for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof got[0]); ++i) {
                if (got[i].ssi_signo == SIGTERM) ending = true;
            }
        }
    }
}

}  // namespace veldra::platform
