#pragma once
// Processes a test's stand-in leaves running, known by a token in their
// environment ("VD_TEST_STRAY=<token>"). Found and killed here without the
// code under test, so even a failing test leaves none behind; the token
// (unique per test) keeps everything else out of reach.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace veldra::test {

inline constexpr const char* kStrayVariable = "VD_TEST_STRAY";

// Empty once the process is gone. Read by hand: a stream throws when the
// process ends between the open and the read (ESRCH).
inline std::string proc_text(pid_t pid, const char* leaf) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Alive (a zombie has ended) and carrying `token`.
inline bool stray_alive(pid_t pid, const std::string& token) {
    const std::string stat = proc_text(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
    const std::string environment = '\0' + proc_text(pid, "environ");
    return environment.find('\0' + std::string(kStrayVariable) + "=" + token + '\0') != std::string::npos;
}

// Every process listed in /proc, other than this one, that `keep` accepts.
template <class Keep>
std::vector<pid_t> processes_where(Keep keep) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid != ::getpid() && keep(pid)) found.push_back(pid);
    }
    return found;
}

// Every live process carrying `token`.
inline std::vector<pid_t> strays_of(const std::string& token) {
    return processes_where([&](pid_t pid) { return stray_alive(pid, token); });
}

// Kills what still carries `token` when the test ends, however it ends.
struct StrayGuard {
    std::string token;
    ~StrayGuard() {
        for (int round = 0; round < 5; ++round) {
            const auto left = strays_of(token);
            if (left.empty()) return;
            for (const pid_t pid : left) {
                // Through a descriptor and checked again, so a reused id is
                // never hit.
                const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                if (fd < 0) continue;
                if (stray_alive(pid, token)) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                ::close(fd);
            }
            ::usleep(50'000);
        }
    }
};

// The ids a stand-in wrote to `file`, blank-separated; empty until written.
inline std::vector<pid_t> pids_in(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// A shell stand-in's lines that leave two sleepers behind, both carrying
// `token`: one in its process group, one in a session of its own. Their ids
// go to `pid_file` once both run.
inline std::string leave_strays_sh(const std::string& token, const std::filesystem::path& pid_file) {
    const std::string file = "'" + pid_file.string() + "'";
    return std::string(kStrayVariable) + "='" + token + "' sleep 600 >/dev/null 2>&1 &\n" + "a=$!\n" +
           kStrayVariable + "='" + token + "' setsid sleep 600 >/dev/null 2>&1 &\n" + "b=$!\n" +
           "echo \"$a $b\" > " + file + ".tmp && mv " + file + ".tmp " + file + "\n";
}

// A shell stand-in's line that leaves a sleeper with nothing of the
// worker's: a session of its own and an empty environment. Known only by
// its command line, "/bin/sleep <nonce>" (a nonce from escapee_nonce()).
inline std::string leave_escapee_sh(const std::string& nonce) {
    return "setsid env -i /bin/sleep " + nonce + " >/dev/null 2>&1 &\n";
}

// A shell stand-in's line that starts a helper with nothing of the worker's
// (a session of its own, an empty environment) that is ending the way a
// dying helper with many threads ends: its first thread has ended, so it
// reads as ended (a zombie), while another thread still goes on. Its child
// sleeps for `nonce` in a session of its own, and comes to a reaper only once
// the helper's last thread has gone.
inline std::string leave_dying_helper_sh(const std::string& nonce) {
    return "env -i setsid python3 -c 'import ctypes, os, threading, time\n"
           "if os.fork() == 0:\n"
           "    os.setsid()\n"
           "    os.execv(\"/bin/sleep\", [\"/bin/sleep\", \"" +
           nonce +
           "\"])\n"
           "threading.Thread(target=time.sleep, args=(600,)).start()\n"
           "ctypes.CDLL(None).syscall({\"x86_64\": 60, \"aarch64\": 93}[os.uname().machine], 0)  # SYS_exit\n"
           "' " +
           nonce + " >/dev/null 2>&1 &\n";
}

// Seconds to sleep that no other test's sleeper uses.
inline std::string escapee_nonce() {
    static std::atomic<int> count = 0;
    return std::to_string(::getpid()) + "." + std::to_string(++count);
}

// Alive and sleeping for `nonce` (a zombie's command line is empty).
inline bool escapee_alive(pid_t pid, const std::string& nonce) {
    return proc_text(pid, "cmdline") == std::string("/bin/sleep\0", 11) + nonce + '\0';
}

inline std::vector<pid_t> escapees_of(const std::string& nonce) {
    return processes_where([&](pid_t pid) { return escapee_alive(pid, nonce); });
}

// Whose last argument is `nonce`: the sleepers, and the helper above.
inline bool ends_with_nonce(pid_t pid, const std::string& nonce) {
    return proc_text(pid, "cmdline").ends_with('\0' + nonce + '\0');
}

// Kills what `nonce` names when the test ends, however it ends.
struct EscapeeGuard {
    std::string nonce = escapee_nonce();
    ~EscapeeGuard() {
        for (const pid_t pid : processes_where([&](pid_t pid) { return ends_with_nonce(pid, nonce); })) {
            const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (fd < 0) continue;
            if (ends_with_nonce(pid, nonce)) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            ::close(fd);
        }
    }
};

}  // namespace veldra::test
