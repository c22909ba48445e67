#include "platform/running_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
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

// The paths looked for, as text and as the folders they are or lie in. A
// file a process uses is one of them when the folder its path names is that
// folder, looked up from the process's own root: so through a bind mount
// too, but not as a hard link in another folder, whose entries an update
// of this one never moves.
class Sought {
public:
    explicit Sought(const std::vector<std::filesystem::path>& paths) {
        for (const auto& path : paths) {
            std::string root = path.string();
            while (root.size() > 1 && root.ends_with('/')) root.pop_back();
            if (root.empty()) continue;
            struct stat st {};
            if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                folders_.push_back({st.st_dev, st.st_ino});
            } else if (const auto slash = root.rfind('/'); slash != std::string::npos) {
                const std::string parent = slash == 0 ? "/" : root.substr(0, slash);
                if (auto folder = identity(parent)) files_.push_back({*folder, root.substr(slash + 1)});
            }
            roots_.push_back(std::move(root));
        }
    }

    bool empty() const { return roots_.empty(); }

    // Whether a file that process `base` ("/proc/<pid>/") uses, which the
    // kernel names `path`, is one looked for.
    bool matches(const std::string& base, std::string_view path) {
        path = without_deleted(path);
        if (std::ranges::any_of(roots_, [&](const std::string& root) { return lies_at_or_under(path, root); })) {
            return true;
        }
        if (files_.empty() && folders_.empty()) return false;
        const auto slash = path.rfind('/');
        if (slash == std::string_view::npos) return false;
        const std::string_view name = path.substr(slash + 1);
        bool parent = true;
        while (path.size() > 1) {
            const auto at = path.rfind('/');
            if (at == std::string_view::npos) return false;
            path = path.substr(0, std::max<std::size_t>(at, 1));
            const auto folder = folder_id(base, path);
            if (folder && parent && std::ranges::any_of(files_, [&](const SoughtFile& f) {
                    return f.folder == *folder && f.name == name;
                })) {
                return true;
            }
            if (folder && std::ranges::find(folders_, *folder) != folders_.end()) return true;
            parent = false;
        }
        return false;
    }

    // Folders are looked up again for each process: each has a root of its own.
    void next_process() { folder_ids_.clear(); }

private:
    struct SoughtFile {
        FileId folder;
        std::string name;
    };

    std::optional<FileId> folder_id(const std::string& base, std::string_view folder) {
        auto [at, added] = folder_ids_.try_emplace(std::string(folder));
        if (added) at->second = identity(base + "root" + at->first);
        return at->second;
    }

    std::vector<std::string> roots_;
    std::vector<SoughtFile> files_;
    std::vector<FileId> folders_;
    std::unordered_map<std::string, std::optional<FileId>> folder_ids_;
};

// Each line of maps: address range, permissions, offset, device, inode, then
// (after spaces) the path, absent for anonymous memory. Each file is looked
// at once, however many ranges map it.
bool maps_match(const std::string& base, std::string_view maps, Sought& sought) {
    std::unordered_set<std::string_view> seen;
    while (!maps.empty()) {
        const auto end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps = end == std::string_view::npos ? std::string_view() : maps.substr(end + 1);
        for (int field = 0; field < 5 && !line.empty(); ++field) {
            line.remove_prefix(std::min(line.find(' '), line.size()));
            while (line.starts_with(' ')) line.remove_prefix(1);
        }
        if (!line.starts_with('/') || !seen.insert(line).second) continue;
        if (sought.matches(base, line)) return true;
    }
    return false;
}

// The program `pid` runs, or none when it uses nothing looked for.
std::optional<std::filesystem::path> program_using(pid_t pid, Sought& sought) {
    const auto place = process_place(pid);
    if (!place || place->ended) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid) + "/";
    sought.next_process();
    const auto program = read_link(base + "exe");
    bool found = program && sought.matches(base, *program);
    if (!found) {
        const auto maps = read_whole(base + "maps");
        found = maps && maps_match(base, *maps, sought);
    }
    if (!found) return std::nullopt;
    if (program) return std::filesystem::path(*program);
    // Its program gone from view (the process exiting, say): its short name.
    std::string comm = read_whole(base + "comm").value_or(std::string());
    while (comm.ends_with('\n')) comm.pop_back();
    return std::filesystem::path(comm);
}

}  // namespace

std::vector<RunningProcess> running_processes_using(const std::vector<std::filesystem::path>& paths,
                                                    std::error_code& ec) {
    ec.clear();
    Sought sought(paths);
    std::vector<RunningProcess> found;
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
        if (sought.empty()) continue;
        if (auto program = program_using(pid, sought)) found.push_back({pid, std::move(*program)});
    }
    ::closedir(dir);
    if (ec) found.clear();
    return found;
}

std::vector<pid_t> processes_using(const std::vector<std::filesystem::path>& paths, std::error_code& ec) {
    std::vector<pid_t> pids;
    for (const auto& process : running_processes_using(paths, ec)) pids.push_back(process.pid);
    return pids;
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
