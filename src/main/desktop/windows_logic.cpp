#include "main/desktop/windows_logic.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "backend/util/files.hpp"
#include "backend/util/url.hpp"
#include "updater/update_job.hpp"
#include "main/desktop/bridge_reader.hpp"
#include "main/desktop/shell_actions.hpp"
#include "main/desktop/shell_values.hpp"

namespace veldra::desktop {

namespace {

namespace fs = std::filesystem;

constexpr int kToolkitRestartCode = 2147483647;

// The ASCII serialisation of a URL's origin; none for an opaque origin.
// Tuple origins belong to http, https, ws, wss and ftp; "file" and every
// other scheme are opaque; a blob URL has the origin of the URL its path
// names. A blob inside a blob is opaque, as in browsers: following the
// nesting would parse the text again for every level.
std::optional<std::string> origin_of(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    if (url->scheme == "blob") {
        url = parse_url(url->path);
        if (!url || url->scheme == "blob") return std::nullopt;
    }
    const std::string& scheme = url->scheme;
    const bool tuple = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
    if (!tuple || !url->host) return std::nullopt;
    std::string origin = scheme + "://" + *url->host;
    // The port is already none when it is the scheme's default.
    if (url->port) origin += ":" + std::to_string(*url->port);
    return origin;
}

bool exists_on_disk(const fs::path& path) {
    std::error_code ec;
    // symlink_status: a dangling link still takes the name.
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

bool allow_navigation(std::string_view target, std::string_view backend_url) {
    auto origin = origin_of(target);
    return origin && *origin == backend_url;
}

fs::path DownloadNames::choose(std::string_view suggested) {
    std::lock_guard lock(mutex_);
    fs::path name = fs::path(suggested).filename();
    if (name.empty() || name == "." || name == "..") name = "lyrics.lrc";
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();  // with its dot, or empty
    fs::path candidate = folder_ / name;
    for (unsigned long long n = 1; exists_on_disk(candidate) || taken_.contains(candidate); ++n) {
        candidate = folder_ / (stem + " (" + std::to_string(n) + ")" + extension);
    }
    taken_.insert(candidate);
    return candidate;
}

MainWindowAction on_window_event(MainWindowEvent event, bool quitting) {
    switch (event) {
        case MainWindowEvent::CloseRequested:
            return quitting ? MainWindowAction::None : MainWindowAction::PreventCloseAndHide;
        case MainWindowEvent::Minimised:
            return MainWindowAction::Hide;
        case MainWindowEvent::Other:
            break;
    }
    return MainWindowAction::None;
}

bool allow_exit_request(bool quitting, std::optional<int> code) {
    if (quitting) return true;
    return code == kToolkitRestartCode;
}

void on_tray_menu_event(std::string_view id, ShellActions& shell, const fs::path& data_home, const BackendLink& link) {
    if (id == "open") {
        shell.focus_main_window();
    } else if (id == "data") {
        (void)shell.open_with_shell(data_home.string());
    } else if (id == "web") {
        // Called even before "ready" (an empty URL): the platform refuses it.
        (void)shell.open_with_shell(link.get());
    } else if (id == "exit") {
        quitting().exchange(true);
        shell.exit_loop(0);
    }
}

Status write_health_marker(const std::vector<std::string>& args, const fs::path& data_home) {
    auto flag = std::ranges::find(args, std::string_view("--update-health"));
    if (flag == args.end()) return {};
    if (std::next(flag) == args.end()) return fail("Missing update health path");
    const fs::path staged = *std::next(flag);
    auto job = read_update_job(staged);
    if (!job) return fail(std::move(job.error()));
    std::error_code ec;
    const auto home = fs::canonical(data_home, ec);
    if (ec) return fail(ec.message());
    if (home != job->data) return fail("Invalid health path");
    return write_json_atomic(staged / "healthy.json", Json{{"version", std::string(kVersion)}});
}

bool started_hidden(const std::vector<std::string>& args) {
    return std::ranges::find(args, std::string_view("--hidden")) != args.end();
}

}  // namespace veldra::desktop
