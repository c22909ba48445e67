#pragma once
// The desktop toolkit (GTK 3, WebKitGTK 4.1, Ayatana AppIndicator) behind a
// small interface. Everything here runs on the user-interface thread (the
// thread that called init) except post(), which any thread may call.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace veldra::platform::gui {

// Opens the display; fails with the toolkit's reason when there is none.
Status init(const std::vector<std::string>& args);

// Runs `task` on the user-interface thread.
void post(std::function<void()> task);

// Runs the event loop until quit().
void run();
void quit();

// SIGTERM, SIGINT and SIGHUP become calls of `handler` on the
// user-interface thread.
void on_termination_signals(std::function<void()> handler);

// A modal error dialog; returns once the user closed it. Blocks the calling
// thread; from another thread the dialog runs on the user-interface thread.
void error_dialog(const std::string& caption, const std::string& message);

// Sets the default icon of every window.
void set_default_icon(const std::filesystem::path& png);

struct BrowserOptions {
    // Profile, cache and storage of both windows.
    std::filesystem::path data_folder;
    // Serves the inspector on 127.0.0.1 at this port when set.
    std::optional<std::string> debug_port;
};

struct WindowOptions {
    std::string label;
    std::string url;
    std::string title;
    bool visible = true;
    std::optional<std::pair<int, int>> inner_size;
    std::optional<std::pair<int, int>> min_inner_size;
    // Whether a navigation to this URL may load.
    std::function<bool(const std::string& url)> allow_navigation;
    // Where a download started from this window goes, from the browser's
    // suggested name; downloads are refused when empty.
    std::function<std::filesystem::path(const std::string& suggested)> download_target;
    // Asked when the user closes the window: true lets it close.
    std::function<bool()> close_requested;
    // Called when the window has been minimised.
    std::function<void()> minimised;
};

// The web views of the program: one browser context shared by all windows.
// Pages run at full timer and media rates even when their window is hidden
// and may play sound without a gesture. New windows are always refused.
Status init_browser(const BrowserOptions& options);
Status create_window(const WindowOptions& options);
// Unminimises, shows and focuses the window with `label`; nothing when absent.
void focus_window(const std::string& label);
void hide_window(const std::string& label);

struct TrayItem {
    std::string id;  // empty for a separator
    std::string label;
};

// The notification-area icon with its menu; `chosen` gets an item's id.
Status create_tray(const std::string& id, const std::string& tooltip, const std::filesystem::path& icon_png,
                   const std::vector<TrayItem>& items, std::function<void(const std::string& id)> chosen);
void set_tray_label(const std::string& id, const std::string& label);

}  // namespace veldra::platform::gui
