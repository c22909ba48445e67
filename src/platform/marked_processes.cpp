#include "platform/marked_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/descriptors.hpp"

namespace veldra::platform {

namespace {

// Environments are at most a few hundred kilobytes; a cap keeps a hostile
// one from costing more.
constexpr std::size_t kEnvironmentCap = 4u << 20;
// Rounds of a sweep: each catches what the previous one's victims forked
// before their end. A process that keeps forking marked children dies with
// its first round, so two or three rounds are the rule.
constexpr int kSweepRounds = 16;
constexpr std::chrono::milliseconds kEndWait{2000};
// How long environments that cannot be read whole yet are looked at again,
// and how often, when nothing else is left to kill.
constexpr std::chrono::milliseconds kUnreadableWait{2000};
constexpr std::chrono::milliseconds kUnreadableLook{20};
constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD

std::optional<std::string> read_proc_file(pid_t pid, const char* leaf, std::size_t cap) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[8192];
    while (text.size() < cap) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The fields of /proc/<pid>/stat from the third (state) on. The name in
// parentheses before them may hold anything; what follows its last ')' is
// plain.
std::optional<std::vector<std::string>> stat_fields(pid_t pid, int last) {
    const auto stat = read_proc_file(pid, "stat", 4096);
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    std::vector<std::string> fields;
    fields.reserve(static_cast<std::size_t>(last - 2));
    for (int field = 3; field <= last; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = rest.find(' ');
        const std::string_view value = rest.substr(0, end);
        if (value.empty()) return std::nullopt;
        fields.emplace_back(value);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return fields;
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool ended_state(std::string_view state) { return state == "Z" || state == "X"; }

std::optional<std::string> value_in(std::string_view environment, std::string_view name) {
    while (!environment.empty()) {
        const auto end = environment.find('\0');
        const std::string_view entry = environment.substr(0, end);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
        environment = end == std::string_view::npos ? std::string_view() : environment.substr(end + 1);
    }
    return std::nullopt;
}

enum class Mark { carried, absent, unreadable };

// Whether the process carries the mark. An environment read short of its
// size is not one without the mark: in the middle of an exec the new one is
// not set up yet (its end reads 0), or the read caught the old one going.
Mark mark_of(pid_t pid, std::string_view name, const std::function<bool(std::string_view)>& match) {
    // Gone, or not ours to read.
    const auto environment = read_proc_file(pid, "environ", kEnvironmentCap);
    if (!environment) return Mark::absent;
    if (const auto value = value_in(*environment, name)) return match(*value) ? Mark::carried : Mark::absent;
    if (environment->size() >= kEnvironmentCap) return Mark::absent;
    // State (3), flags (9), ..., env_start (50), env_end (51).
    const auto fields = stat_fields(pid, 51);
    unsigned long flags = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (!fields || ended_state(fields->front()) || !parse_number((*fields)[6], flags) || (flags & kKernelThread) ||
        !parse_number((*fields)[47], start) || !parse_number((*fields)[48], end)) {
        return Mark::absent;
    }
    return end != 0 && end - start == environment->size() ? Mark::absent : Mark::unreadable;
}

}  // namespace

void wait_ended(const std::vector<UniqueFd>& fds, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::vector<pollfd> polls;
    for (const auto& fd : fds) polls.push_back({fd.get(), POLLIN, 0});
    while (!polls.empty()) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const int ready = ::poll(polls.data(), polls.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return;
        std::erase_if(polls, [](const pollfd& p) { return p.revents != 0; });
    }
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
    // State (3), ..., start time (22).
    const auto fields = stat_fields(pid, 22);
    std::uint64_t start = 0;
    if (!fields || ended_state(fields->front()) || !parse_number(fields->back(), start)) return std::nullopt;
    return start;
}

std::optional<ProcessPlace> process_place(pid_t pid) {
    // State (3), parent (4), group (5), session (6).
    const auto fields = stat_fields(pid, 6);
    ProcessPlace place;
    if (!fields || !parse_number((*fields)[1], place.parent) || !parse_number((*fields)[3], place.session)) {
        return std::nullopt;
    }
    place.ended = ended_state(fields->front());
    return place;
}

std::vector<pid_t> listed_processes() {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        if (parse_number(std::string_view(entry->d_name), pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
}

void kill_marked_processes(std::string_view name, const std::function<bool(std::string_view value)>& match,
                           std::uint64_t started_since) {
    const pid_t self = ::getpid();
    // Set by the first scan that finds nothing to kill but environments not
    // readable yet.
    std::optional<std::chrono::steady_clock::time_point> patience;
    for (int round = 0; round < kSweepRounds;) {
        std::vector<UniqueFd> dying;
        bool unreadable = false;
        for (const pid_t pid : listed_processes()) {
            if (pid == self) continue;
            if (started_since > 0 && process_start_time(pid).value_or(0) < started_since) continue;
            Mark mark = mark_of(pid, name, match);
            UniqueFd fd;
            if (mark == Mark::carried) {
                fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
                if (!fd) continue;
                // Read again now that the descriptor holds the process: a
                // signal through it reaches that process only while it has
                // not been reaped, and until then no other process can have
                // its id, so what was read is its own.
                mark = mark_of(pid, name, match);
            }
            unreadable = unreadable || mark == Mark::unreadable;
            if (mark != Mark::carried) continue;
            if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0) == 0) dying.push_back(std::move(fd));
        }
        if (!dying.empty()) {
            wait_ended(dying, kEndWait);
            ++round;
            continue;
        }
        if (!unreadable) return;
        const auto now = std::chrono::steady_clock::now();
        if (!patience) patience = now + kUnreadableWait;
        if (now >= *patience) return;
        std::this_thread::sleep_for(kUnreadableLook);
    }
}

}  // namespace veldra::platform
