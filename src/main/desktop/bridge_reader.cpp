/*
 * Reads the backend's standard output line by line and acts on lines that carry the RPC prefix
 * followed by a JSON object with a string "type". A "ready" message opens the windows once,
 * "fatal" reports and exits, "language" swaps the tray texts, and "apply_update" launches the
 * update helper. The shared quitting flag records that the shell is exiting on purpose. When the
 * output ends without that flag set, the reader reports that the backend stopped and exits the
 * loop with 1.
 */
#include "main/desktop/bridge_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "backend/util/lines.hpp"
#include "backend/util/text.hpp"

namespace veldra::desktop {

namespace {

constexpr std::string_view kRpcPrefix = "VELDRA_RPC:";
constexpr std::string_view kBackendStopped = "Bộ xử lý đã dừng. Chi tiết: data/logs/server.log";
constexpr std::string_view kFatalFallback = "Không mở được app.";
constexpr std::string_view kLocalOrigin = "http://127.0.0.1:";

// A line longer than this is taken as the end of the backend's output: no
// bridge message comes near it, and holding more would only let a broken
// backend fill the shell's memory.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;

void handle_apply_update(BridgeReader& reader, const Json& message) {
    auto job = message.find("job");
    if (job == message.end() || !job->is_string()) return;
    auto launched = reader.shell.launch_update_helper(job->get<std::string>());
    if (launched) {
        // This is set before leaving the loop so that read_backend_bridge, on seeing the output
        // end, does not report the backend as stopped.
        quitting().exchange(true);
        reader.shell.exit_loop(0);
        return;
    }
    // The standard-error line keeps the causes, while the reply to the backend carries only the
    // top message.
    const std::string report = "Update launch failed: " + launched.error().full() + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::string reply = canonical_json(Json{{"type", "update-error"}, {"error", launched.error().message}});
    reply += '\n';
    reader.shell.write_backend(reply);
}

}  // namespace

std::atomic<bool>& quitting() {
    static std::atomic<bool> flag{false};
    return flag;
}

TrayTexts tray_texts(const Json& language, std::string_view brand) {
    if (language.is_string() && language.get_ref<const std::string&>() == "en") {
        return {"Open " + std::string(brand), "Open data folder", "Open WebUI", "Exit"};
    }
    return {"Mở " + std::string(brand), "Mở thư mục dữ liệu", "Mở WebUI", "Thoát"};
}

void handle_bridge_line(BridgeReader& reader, std::string_view line) {
    if (!line.starts_with(kRpcPrefix)) return;
    auto parsed = parse_json(line.substr(kRpcPrefix.size()));
    if (!parsed || !parsed->is_object()) return;
    const Json& message = *parsed;
    auto type_it = message.find("type");
    if (type_it == message.end() || !type_it->is_string()) return;
    const std::string& type = type_it->get_ref<const std::string&>();

    if (type == "ready") {
        std::string url = text_or_empty(message, "url");
        std::string key = text_or_empty(message, "engineKey");
        // Only a loopback HTTP origin is accepted; a ready message with any other url is ignored
        // entirely, including the link.
        if (!url.starts_with(kLocalOrigin)) return;
        reader.link.set(url);
        // Later ready messages still update the link but never open a second set of windows.
        if (reader.windows_requested) return;
        reader.windows_requested = true;
        reader.shell.open_windows(url, key);
    } else if (type == "fatal") {
        auto it = message.find("message");
        // A missing or non-string message falls back to the generic text.
        const std::string text = it != message.end() && it->is_string() ? it->get<std::string>()
                                                                          : std::string(kFatalFallback);
        reader.shell.report_fatal(text);
        quitting().exchange(true);
        reader.shell.exit_loop(1);
    } else if (type == "language") {
        auto it = message.find("language");
        // A missing or non-string language falls through to the Vietnamese texts, because only
        // exactly "en" selects English.
        reader.shell.set_tray_texts(tray_texts(it != message.end() ? *it : Json(), reader.brand));
    } else if (type == "apply_update") {
        handle_apply_update(reader, message);
    }
}

void read_backend_bridge(BridgeReader& reader, int fd) {
    // An over-long line, a read error or a line that is not UTF-8 ends the
    // output like its end.
    (void)read_lines(
        fd, 8192,
        [&reader](std::string_view line) {
            // Drops one trailing carriage return so that CRLF line endings are handled the same as
            // LF before the UTF-8 check.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // Returning false stops read_lines, which then behaves as if the output had ended.
            if (!is_valid_utf8(line)) return false;
            handle_bridge_line(reader, line);
            return true;
        },
        kMaxLine);
    ::close(fd);
    if (!quitting().load()) {
        reader.shell.report_fatal(std::string(kBackendStopped));
        quitting().exchange(true);
        reader.shell.exit_loop(1);
    }
}

}  // namespace veldra::desktop
