#pragma once
// The rules of the two windows and the end of the event loop, apart from
// the toolkit.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace veldra::desktop {

// True when `target`'s origin is byte for byte the backend's URL
// ("http://127.0.0.1:<port>").
bool allow_navigation(std::string_view target, std::string_view backend_url);

// Download targets in one folder: "lyrics.lrc", then "lyrics (1).lrc" and on,
// skipping names on disk and names handed out in this run.
class DownloadNames {
public:
    explicit DownloadNames(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // `suggested` is the browser's suggested path; its last component names
    // the file ("lyrics.lrc" when it has none).
    std::filesystem::path choose(std::string_view suggested);

private:
    std::mutex mutex_;
    std::filesystem::path folder_;
    std::set<std::filesystem::path> taken_;
};

enum class MainWindowEvent { CloseRequested, Minimised, Other };
enum class MainWindowAction { None, PreventCloseAndHide, Hide };
MainWindowAction on_window_event(MainWindowEvent event, bool quitting);

// Whether the event loop may end: always once quitting, else only for the
// toolkit's own restart code 2147483647.
bool allow_exit_request(bool quitting, std::optional<int> code);

// The tray menu's items by id; unknown ids do nothing.
class ShellActions;
class BackendLink;
void on_tray_menu_event(std::string_view id, ShellActions& shell, const std::filesystem::path& data_home,
                        const BackendLink& link);

// A program started by the update applier with "--update-health <staged
// folder>" proves that it runs: once its windows exist it writes
// "healthy.json" ({"version": this build's version}) into that folder, when the folder's
// job names this program's data home. Without the argument it does nothing.
Status write_health_marker(const std::vector<std::string>& args, const std::filesystem::path& data_home);

// True when any argument is exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

}  // namespace veldra::desktop
