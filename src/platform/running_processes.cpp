#include "platform/running_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "platform/descriptors.hpp"
#include "platform/marked_processes.hpp"

namespace veldra::platform {

namespace {

// How the kernel marks the path of a file removed since it was opened.
constexpr std::string_view kDeleted = " (deleted)";

std::string_view without_deleted(std::string_view path) {
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return path;
}

// `path` is `root` or lies under it. `root` carries no trailing slash but
// "/" itself.
bool lies_at_or_under(std::string_view path, std::string_view root) {
    if (!path.starts_with(root)) return false;
    return path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
}

bool matches(std::string_view path, const std::vector<std::string>& roots) {
    path = without_deleted(path);
    return std::ranges::any_of(roots, [&](const std::string& root) { return lies_at_or_under(path, root); });
}

// The whole of a /proc file, or none when it cannot be read (the process
// gone, or not this user's to inspect).
std::optional<std::string> read_whole(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> read_link(const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Each line of maps: address, permissions, offset, device, inode, then
// (after spaces) the path, absent for anonymous memory.
bool maps_match(std::string_view maps, const std::vector<std::string>& roots) {
    while (!maps.empty()) {
        const auto end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps = end == std::string_view::npos ? std::string_view() : maps.substr(end + 1);
        for (int field = 0; field < 5 && !line.empty(); ++field) {
            line.remove_prefix(std::min(line.find(' '), line.size()));
            while (line.starts_with(' ')) line.remove_prefix(1);
        }
        if (line.starts_with('/') && matches(line, roots)) return true;
    }
    return false;
}

bool uses(pid_t pid, const std::vector<std::string>& roots) {
    const auto place = process_place(pid);
    if (!place || place->ended) return false;
    const std::string base = "/proc/" + std::to_string(pid) + "/";
    if (const auto program = read_link(base + "exe"); program && matches(*program, roots)) return true;
    const auto maps = read_whole(base + "maps");
    return maps && maps_match(*maps, roots);
}

}  // namespace

std::vector<pid_t> processes_using(const std::vector<std::filesystem::path>& paths, std::error_code& ec) {
    ec.clear();
    std::vector<std::string> roots;
    for (const auto& path : paths) {
        std::string root = path.string();
        while (root.size() > 1 && root.ends_with('/')) root.pop_back();
        if (!root.empty()) roots.push_back(std::move(root));
    }
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (!dir) {
        ec = {errno, std::system_category()};
        return found;
    }
    const pid_t self = ::getpid();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) ec = {errno, std::system_category()};
            break;
        }
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc() || end != name.data() + name.size() || pid <= 0 || pid == self) continue;
        if (!roots.empty() && uses(pid, roots)) found.push_back(pid);
    }
    ::closedir(dir);
    if (ec) found.clear();
    return found;
}

}  // namespace veldra::platform

namespace veldra::platform {

std::vector<std::string> process_arguments(pid_t pid) {
    std::vector<std::string> args;
    const auto text = read_whole("/proc/" + std::to_string(pid) + "/cmdline");
    if (!text) return args;
    for (std::size_t at = 0; at < text->size();) {
        const auto end = text->find('\0', at);
        args.push_back(text->substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return args;
}

}  // namespace veldra::platform
