#pragma once
// Handing a staged update to the update helper: the running program copied
// into the staged folder, started detached in the applier mode, and waited
// for until it says the package passed its checks.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace veldra::desktop {

inline constexpr const char* kWrongUpdateFolder = "Sai thư mục cập nhật.";
inline constexpr const char* kNoDowngrade = "Không hạ phiên bản.";
inline constexpr const char* kHelperNotReady = "Bộ cập nhật chưa sẵn sàng. Hãy thử lại.";
inline constexpr const char* kHelperEnded = "Không chuẩn bị được cập nhật. App hiện tại vẫn dùng được.";

// Files of the staged folder this side writes or reads.
inline constexpr const char* kHelperReady = "helper-ready";
inline constexpr const char* kHelperLog = "helper.log";

struct UpdateLaunch {
    std::filesystem::path app_folder;
    std::filesystem::path data_home;
    // The program copied in as the helper: the running executable.
    std::filesystem::path program;
    pid_t shell_pid = -1;
    pid_t backend_pid = -1;
    // How long the helper may take to get ready, and how often to look.
    std::chrono::milliseconds ready_limit{30000};
    std::chrono::milliseconds poll_interval{100};
    // This copy's share of the folder's update gate, handed to the helper
    // as it starts: the folder is never free between the two.
    std::optional<int> gate_fd;
};

// Checks the staged folder `job` (as the backend sent it), copies the
// program in as "update-helper", starts it with "--apply-update", `job`,
// the shell's and the backend's ids, and waits for "helper-ready". Success
// leaves the helper running; any failure leaves none and changes nothing
// installed.
Status launch_update_helper(const std::string& job, const UpdateLaunch& launch);

}  // namespace veldra::desktop
