// Preloaded into the update applier by the fault tests: the Nth rename, or
// the Nth open for writing, under the watched folders fails with EIO or
// ends the process with SIGKILL. Without a fault set it only counts, and
// writes the counts to a report file when the process exits.
//
//   VELDRA_FAULT_PATHS   watched folders, ":"-separated
//   VELDRA_FAULT_RENAME  N: the Nth rename/renameat/renameat2 is the fault
//   VELDRA_FAULT_OPEN    N: the Nth open/openat/creat for writing is
//   VELDRA_FAULT_NAME    a file name's beginning: every open for writing of
//                        a file whose name begins so is the fault ("result."
//                        covers "result.json" and its atomic-write temporary;
//                        "*" covers every file: a full disk)
//   VELDRA_FAULT_ACTION  "eio", "enospc" or "kill"
//   VELDRA_FAULT_ARMED_BY  a path: no fault until something stands there
//                        (counting goes on all the same)
//   VELDRA_FAULT_SLOW_RENAMES  N: every rename under the watched folders
//                        waits N milliseconds first, and then happens
//   VELDRA_FAULT_REPORT  file that gets "renames=R opens=O\n" at exit
//   VELDRA_FAULT_LOCKS_HELD_UNTIL  a path: every lock taken on a watched
//                        folder itself (flock) or on a file directly in it
//                        (an open-file lock) waits until something stands
//                        there, then happens
//   VELDRA_FAULT_LOCK_ERRNO  N: every open-file lock taken on a file directly
//                        in a watched folder fails with errno N (ENOLCK, say)
//
//   VELDRA_FAULT_INHERITED  set: the programs this one starts get the same
//                        settings (and counts of their own)
//
// Otherwise programs the applier starts must not count: the variables,
// LD_PRELOAD included, leave the environment as soon as they are read.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int kMaxPaths = 4;
char g_paths[kMaxPaths][PATH_MAX];
int g_path_count = 0;
long g_rename_fault = 0;
long g_open_fault = 0;
bool g_kill = false;
int g_errno = EIO;
char g_name[PATH_MAX];
char g_report[PATH_MAX];
char g_armed_by[PATH_MAX];
char g_locks_until[PATH_MAX];
int g_lock_errno = 0;
long g_slow_renames_ms = 0;
std::atomic<long> g_renames{0};
std::atomic<long> g_opens{0};

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The absolute form of `path` as seen from `dirfd`, without resolving links.
bool absolute(int dirfd, const char* path, char* out) {
    if (!path) return false;
    if (path[0] == '/') {
        snprintf(out, PATH_MAX, "%s", path);
        return true;
    }
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base)) return false;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t n = readlink(link, base, sizeof base - 1);
        if (n <= 0) return false;
        base[n] = '\0';
    }
    snprintf(out, PATH_MAX, "%s/%s", base, path);
    return true;
}

bool watched(int dirfd, const char* path) {
    char full[PATH_MAX];
    if (!absolute(dirfd, path, full)) return false;
    for (int i = 0; i < g_path_count; ++i) {
        const size_t n = strlen(g_paths[i]);
        if (strncmp(full, g_paths[i], n) == 0 && (full[n] == '/' || full[n] == '\0')) return true;
    }
    return false;
}

// Counts one call; true when it is the one to fail (errno set) — or the
// process ends here.
bool armed() { return !g_armed_by[0] || access(g_armed_by, F_OK) == 0; }

bool fault(std::atomic<long>& counter, long at) {
    const long n = ++counter;
    if (at <= 0 || n != at || !armed()) return false;
    if (g_kill) raise(SIGKILL);
    errno = g_errno;
    return true;
}

// An open of the named file: the fault every time.
bool named_fault(int dirfd, const char* path) {
    if (!g_name[0] || !watched(dirfd, path) || !armed()) return false;
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (strcmp(g_name, "*") != 0 && strncmp(base, g_name, strlen(g_name)) != 0) return false;
    if (g_kill) raise(SIGKILL);
    errno = g_errno;
    return true;
}

bool for_writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0; }

__attribute__((constructor)) void read_settings() {
    if (const char* paths = getenv("VELDRA_FAULT_PATHS")) {
        const char* p = paths;
        while (*p && g_path_count < kMaxPaths) {
            const char* end = strchr(p, ':');
            const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
            if (len > 0 && len < PATH_MAX) {
                memcpy(g_paths[g_path_count], p, len);
                g_paths[g_path_count++][len] = '\0';
            }
            if (!end) break;
            p = end + 1;
        }
    }
    if (const char* n = getenv("VELDRA_FAULT_RENAME")) g_rename_fault = atol(n);
    if (const char* n = getenv("VELDRA_FAULT_OPEN")) g_open_fault = atol(n);
    if (const char* a = getenv("VELDRA_FAULT_ACTION")) {
        g_kill = strcmp(a, "kill") == 0;
        if (strcmp(a, "enospc") == 0) g_errno = ENOSPC;
    }
    if (const char* n = getenv("VELDRA_FAULT_NAME")) snprintf(g_name, sizeof g_name, "%s", n);
    if (const char* r = getenv("VELDRA_FAULT_REPORT")) snprintf(g_report, sizeof g_report, "%s", r);
    if (const char* a = getenv("VELDRA_FAULT_ARMED_BY")) snprintf(g_armed_by, sizeof g_armed_by, "%s", a);
    if (const char* n = getenv("VELDRA_FAULT_SLOW_RENAMES")) g_slow_renames_ms = atol(n);
    if (const char* p = getenv("VELDRA_FAULT_LOCKS_HELD_UNTIL")) snprintf(g_locks_until, sizeof g_locks_until, "%s", p);
    if (const char* n = getenv("VELDRA_FAULT_LOCK_ERRNO")) g_lock_errno = atoi(n);
    if (getenv("VELDRA_FAULT_INHERITED")) return;
    for (const char* name : {"VELDRA_FAULT_PATHS", "VELDRA_FAULT_RENAME", "VELDRA_FAULT_OPEN", "VELDRA_FAULT_NAME",
                             "VELDRA_FAULT_ACTION", "VELDRA_FAULT_ARMED_BY", "VELDRA_FAULT_SLOW_RENAMES",
                             "VELDRA_FAULT_REPORT", "VELDRA_FAULT_LOCKS_HELD_UNTIL", "VELDRA_FAULT_LOCK_ERRNO",
                             "LD_PRELOAD"}) {
        unsetenv(name);
    }
}

__attribute__((destructor)) void write_report() {
    if (!g_report[0]) return;
    using OpenFn = int (*)(const char*, int, ...);
    static OpenFn real = next<OpenFn>("open");
    const int fd = real(g_report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[128];
    const int n = snprintf(line, sizeof line, "renames=%ld opens=%ld\n", g_renames.load(), g_opens.load());
    (void)!write(fd, line, static_cast<size_t>(n));
    close(fd);
}

void slow_down() {
    if (g_slow_renames_ms > 0) usleep(static_cast<useconds_t>(g_slow_renames_ms) * 1000);
}

// The path `fd` is open on, read from /proc.
bool path_of(int fd, char (&path)[PATH_MAX]) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    return true;
}

bool is_watched_folder(const char* path) {
    for (int i = 0; i < g_path_count; ++i) {
        if (strcmp(path, g_paths[i]) == 0) return true;
    }
    return false;
}

// Whether `fd` is open on one of the watched folders itself.
bool watched_folder(int fd) {
    char path[PATH_MAX];
    return path_of(fd, path) && is_watched_folder(path);
}

// A file directly in a watched folder.
bool in_watched_folder(int fd) {
    char path[PATH_MAX];
    if (!path_of(fd, path)) return false;
    char* slash = strrchr(path, '/');
    if (!slash || slash == path) return false;
    *slash = '\0';
    return is_watched_folder(path);
}

// Whether the lock request is refused, as a file system without locks does.
bool lock_refused(int fd, int cmd, void* arg) {
    if (!g_lock_errno || (cmd != F_OFD_SETLK && cmd != F_OFD_SETLKW)) return false;
    if (static_cast<struct flock*>(arg)->l_type == F_UNLCK || !in_watched_folder(fd)) return false;
    errno = g_lock_errno;
    return true;
}

void hold_lock_back(int fd, int cmd, void* arg) {
    if (!g_locks_until[0] || (cmd != F_OFD_SETLK && cmd != F_OFD_SETLKW)) return;
    if (static_cast<struct flock*>(arg)->l_type == F_UNLCK || !in_watched_folder(fd)) return;
    while (access(g_locks_until, F_OK) != 0) usleep(10000);
}

mode_t mode_arg(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) noexcept {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    if (!(watched(AT_FDCWD, from) || watched(AT_FDCWD, to))) return real(from, to);
    slow_down();
    if (fault(g_renames, g_rename_fault)) return -1;
    return real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) noexcept {
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    if (!(watched(fromfd, from) || watched(tofd, to))) return real(fromfd, from, tofd, to);
    slow_down();
    if (fault(g_renames, g_rename_fault)) return -1;
    return real(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) noexcept {
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (!(watched(fromfd, from) || watched(tofd, to))) return real(fromfd, from, tofd, to, flags);
    slow_down();
    if (fault(g_renames, g_rename_fault)) return -1;
    return real(fromfd, from, tofd, to, flags);
}

#define VELDRA_OPEN_WRAPPER(name)                                                        \
    int name(const char* path, int flags, ...) {                                         \
        static auto real = next<int (*)(const char*, int, ...)>(#name);                  \
        va_list args;                                                                    \
        va_start(args, flags);                                                           \
        const mode_t mode = mode_arg(flags, args);                                       \
        va_end(args);                                                                    \
        if (for_writing(flags) && named_fault(AT_FDCWD, path)) return -1;                   \
        if (for_writing(flags) && watched(AT_FDCWD, path) && fault(g_opens, g_open_fault)) return -1; \
        return real(path, flags, mode);                                                  \
    }
#define VELDRA_OPENAT_WRAPPER(name)                                                      \
    int name(int dirfd, const char* path, int flags, ...) {                              \
        static auto real = next<int (*)(int, const char*, int, ...)>(#name);             \
        va_list args;                                                                    \
        va_start(args, flags);                                                           \
        const mode_t mode = mode_arg(flags, args);                                       \
        va_end(args);                                                                    \
        if (for_writing(flags) && named_fault(dirfd, path)) return -1;                      \
        if (for_writing(flags) && watched(dirfd, path) && fault(g_opens, g_open_fault)) return -1; \
        return real(dirfd, path, flags, mode);                                           \
    }

VELDRA_OPEN_WRAPPER(open)
VELDRA_OPEN_WRAPPER(open64)
VELDRA_OPENAT_WRAPPER(openat)
VELDRA_OPENAT_WRAPPER(openat64)

int flock(int fd, int operation) noexcept {
    static auto real = next<int (*)(int, int)>("flock");
    if (g_locks_until[0] && watched_folder(fd)) {
        while (access(g_locks_until, F_OK) != 0) usleep(10000);
    }
    return real(fd, operation);
}

#define VELDRA_FCNTL_WRAPPER(name)                                  \
    int name(int fd, int cmd, ...) {                                \
        static auto real = next<int (*)(int, int, ...)>(#name);     \
        va_list args;                                               \
        va_start(args, cmd);                                        \
        void* arg = va_arg(args, void*);                            \
        va_end(args);                                               \
        if (lock_refused(fd, cmd, arg)) return -1;                  \
        hold_lock_back(fd, cmd, arg);                               \
        return real(fd, cmd, arg);                                  \
    }

VELDRA_FCNTL_WRAPPER(fcntl)
VELDRA_FCNTL_WRAPPER(fcntl64)

int creat(const char* path, mode_t mode) {
    static auto real = next<int (*)(const char*, mode_t)>("creat");
    if (named_fault(AT_FDCWD, path)) return -1;
    if (watched(AT_FDCWD, path) && fault(g_opens, g_open_fault)) return -1;
    return real(path, mode);
}

}  // extern "C"
