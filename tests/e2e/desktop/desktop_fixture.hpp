#pragma once
// One desktop program on the shared test display, and the processes it
// starts, as the desktop tests see them.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"
#include "e2e/harness/page_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::test {

inline std::vector<int> backend_children(int shell) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(shell) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        int pid;
        while (children >> pid) {
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            std::string args((std::istreambuf_iterator<char>(cmdline)), {});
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
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)), {});
        if (args == wanted) out.push_back(std::stoi(name));
    }
    return out;
}

inline bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) return true;
    // A zombie that no one reaps (our parent is gone) counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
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
        ASSERT_TRUE(eventually([&] { return backend_children(shell->pid()).size() == 1; }, 20s))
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
