#pragma once
// The backend as the shell's child: started with its bridge pipes and its
// log, told to stop and waited for when the shell ends.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/child_process.hpp"
#include "platform/descriptors.hpp"

namespace veldra::desktop {

// The shell's hold on its backend.
struct Host {
    std::mutex stdin_mutex;
    platform::UniqueFd stdin_fd;
    std::mutex child_mutex;
    std::optional<platform::ChildProcess> child;

    // One line to the backend's standard input; a write error is ignored.
    void write_line(std::string_view line);
};

struct BackendStart {
    platform::ChildProcess child;
    platform::UniqueFd input;   // the backend's standard input
    platform::UniqueFd output;  // the backend's standard output (bridge lines)
};

// Starts `executable --backend` in the application folder with `environment`
// set over the shell's, standard error appended to `log` (created when
// missing). Failures carry the system's error text.
Result<BackendStart> spawn_backend_child(const std::filesystem::path& executable,
                                         const std::filesystem::path& app_folder,
                                         const std::map<std::string, std::string>& environment,
                                         const std::filesystem::path& log);

// Sends one {"type":"shutdown"} line, then waits for the backend to end,
// looking at once and then every 40 ms; kills its process group once `limit`
// has passed. Collects it either way.
void shutdown_backend_child(Host& host, std::chrono::milliseconds limit = std::chrono::seconds(4));

}  // namespace veldra::desktop
