#pragma once
// What the executable has settled before it loads the desktop module: this
// copy is the only one, no update is left half done, the install is
// checked, the logs folder exists, the names are fixed.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veldra::desktop {

// Later launches of the same user, as the first copy hears of them: each
// one asks for the main window. The copy holds its instance before its
// windows can exist; a launch that came first is kept until they can.
class SecondLaunches {
public:
    // On the instance listener's thread.
    void arrived() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            if (!handler_) {
                pending_ = true;
                return;
            }
            handler = handler_;
        }
        handler();
    }

    void handle_with(std::function<void()> handler) {
        bool pending = false;
        {
            std::lock_guard lock(mutex_);
            handler_ = handler;
            pending = std::exchange(pending_, false);
        }
        if (pending) handler();
    }

private:
    std::mutex mutex_;
    std::function<void()> handler_;
    bool pending_ = false;
};

// This copy's share of the application folder's update gate, held for its
// whole life so that no applier moves anything under it. The applier this
// copy starts inherits it (and may make it exclusive); when that applier
// never got ready, the share is taken back, which always succeeds.
class UpdateGateShare {
public:
    virtual ~UpdateGateShare() = default;
    // The descriptor to hand over; none when the folder has no gate.
    virtual std::optional<int> descriptor() = 0;
    virtual void take_back() = 0;
    // Why this copy refuses updates: it holds no share.
    virtual std::optional<std::string> refusal() = 0;
};

struct DesktopStart {
    std::vector<std::string> args;
    std::filesystem::path executable;
    std::filesystem::path app_folder;
    std::filesystem::path data_home;
    std::string brand;
    std::string identifier;
    // Set over the shell's environment for the backend child.
    std::map<std::string, std::string> child_environment;
    // The executable holds the instance for the whole run; the module says
    // what a later launch does.
    SecondLaunches* second_launches = nullptr;
    UpdateGateShare* update_gate = nullptr;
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
