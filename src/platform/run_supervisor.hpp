#pragma once
// The supervisor of one run: a process forked by the backend that starts the
// program and is the reaper of everything the program starts, so what the
// run leaves behind comes back to it wherever it went (another process
// group, another session, an emptied environment) and is ended with the run,
// and nothing else is.
#include <sys/types.h>

namespace veldra::platform {

// What the supervisor needs, all of it made before the fork.
struct SupervisorPlan {
    // The backend, as it was before the fork.
    pid_t parent = 0;
    // The program's standard streams, and the null device for the
    // supervisor's own.
    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
    int null_fd = -1;
    // A failed start sends its errno here (see exec_prepared).
    int report_fd = -1;
    // Closed by the supervisor once the program has ended.
    int program_end_fd = -1;
    const char* folder = nullptr;
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int max_fd = 0;
};

// In the forked child, which never leaves it: async-signal-safe calls only.
// Starts the program in a process group of its own and collects what ends
// meanwhile. The run ends when the program has ended and nothing of the run
// is left; or, sooner, on SIGTERM (sent to end the run, or as the death
// signal of the backend): then the program's group and every child that
// came back are killed, again and again, until nothing of the run is left.
// Last the supervisor ends as the program did: its exit code, or its signal.
[[noreturn]] void supervise_run(const SupervisorPlan& plan);

}  // namespace veldra::platform
