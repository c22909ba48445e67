#pragma once
// What the executable has settled before it loads the desktop module: the
// install is checked, the logs folder exists, the names are fixed.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace veldra::desktop {

struct DesktopStart {
    std::vector<std::string> args;
    std::filesystem::path executable;
    std::filesystem::path app_folder;
    std::filesystem::path data_home;
    std::string brand;
    std::string identifier;
    // Set over the shell's environment for the backend child.
    std::map<std::string, std::string> child_environment;
};

// The module beside the executable that holds the windows, the tray and the
// backend child; loaded only in the desktop mode, so the backend and the
// applier never pay for the toolkit.
inline constexpr const char* kDesktopModule = "lib/veldaris-desktop.so";
inline constexpr const char* kDesktopEntry = "veldra_desktop_run";
using DesktopEntry = int (*)(const DesktopStart& start);

// The start of the desktop module failed to build its windows.
inline constexpr const char* kWebViewMissing =
    "Không mở được WebView2. Cần Microsoft Edge WebView2 Runtime trên Windows.";

// Updates are applied by a helper this build does not have.
inline constexpr const char* kUpdatesUnavailable = "Cập nhật chưa có trong bản này.";

}  // namespace veldra::desktop
