#pragma once
// The shell's side of the line bridge: the backend's standard output turned
// into actions of the shell.
#include <atomic>
#include <string>
#include <string_view>

#include "backend/util/json.hpp"
#include "main/desktop/shell_actions.hpp"
#include "main/desktop/shell_values.hpp"

namespace veldra::desktop {

// Set once the shell itself asks its event loop to end; never cleared.
std::atomic<bool>& quitting();

// The tray texts for a "language" value: English only for exactly "en".
TrayTexts tray_texts(const Json& language, std::string_view brand);

struct BridgeReader {
    ShellActions& shell;
    BackendLink& link;
    std::string brand;
    // A later "ready" (a backend that restarted its server, say) updates the
    // link but opens no second pair of windows.
    bool windows_requested = false;
};

// Acts on one line of the backend's output (without its line feed).
void handle_bridge_line(BridgeReader& reader, std::string_view line);

// Reads `fd` to its end (or a read error, or a line that is not UTF-8),
// acting on every line, then closes it; reports the backend's end unless
// the shell is quitting. The body of the reader thread.
void read_backend_bridge(BridgeReader& reader, int fd);

}  // namespace veldra::desktop
