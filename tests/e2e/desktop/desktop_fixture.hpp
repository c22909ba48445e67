#pragma once
// One desktop program on the shared test display, and the processes it
// starts, as the desktop tests see them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"
#include "e2e/harness/page_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::test {

// A /proc entry of a process, read as one can read that of a process that
// may end meanwhile: empty once it is gone, never an exception.
inline std::string proc_text(const std::filesystem::path& entry) {
    std::string out;
    const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

inline std::string proc_text(int pid, const char* name) {
    return proc_text(std::filesystem::path("/proc") / std::to_string(pid) / name);
}

// A process's arguments, none once it is gone.
inline std::vector<std::string> proc_arguments(int pid) {
    std::vector<std::string> args;
    const std::string text = proc_text(pid, "cmdline");
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\0', at);
        args.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return args;
}

inline std::vector<int> backend_children(int shell) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(shell) + "/task", ec)) {
        std::istringstream children(proc_text(task.path() / "children"));
        int pid;
        while (children >> pid) {
            const std::string args = proc_text(pid, "cmdline");
            if (args.find(std::string("--backend\0", 10)) != std::string::npos) out.push_back(pid);
        }
    }
    return out;
}

// Every running backend of this application copy.
inline std::vector<int> backends_of(const std::filesystem::path& executable) {
    std::vector<int> out;
    const std::string wanted = executable.string() + std::string("\0--backend\0", 11);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (proc_text(entry.path() / "cmdline") == wanted) out.push_back(std::stoi(name));
    }
    return out;
}

inline bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) return true;
    // A zombie that no one reaps (our parent is gone) counts as gone.
    const std::string all = proc_text(pid, "stat");
    const auto close = all.rfind(')');
    return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
}

// One desktop program on the shared display, with its own data home, port
// and runtime folder, so tests do not see one another's instances.
struct Desktop {
    AppFolder app;
    TempDir home;
    TempDir runtime;
    std::uint16_t port = free_port();
    std::optional<BackendProcess> shell;
    int backend = -1;

    EnvChanges environment(const EnvChanges& extra = {}) const {
        EnvChanges env = desktop_environment(home.path(), port, runtime.path());
        for (const auto& [k, v] : extra) env[k] = v;
        return env;
    }

    void start(const std::vector<std::string>& args = {}, const EnvChanges& extra = {}) {
        shell.emplace(app.executable(), args, environment(extra));
    }

    // Waits for the backend child and for the engine page to attach.
    void wait_ready() {
        ASSERT_TRUE(eventually([&] { return backend_children(shell->pid()).size() == 1; }, 60s))
            << shell->stderr_text();
        backend = backend_children(shell->pid()).front();
        ASSERT_TRUE(eventually(
            [&] {
                try {
                    auto reply = http_request(port, "GET", "/api/state");
                    return reply.status == 200 && reply.json().value("engineConnected", false);
                } catch (const std::exception&) {
                    return false;  // not listening yet
                }
            },
            60s))
            << "the engine page never connected; " << shell->stderr_text();
    }
};

}  // namespace veldra::test
