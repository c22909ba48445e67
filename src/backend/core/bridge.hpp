#pragma once
// The backend's side of the line protocol with the desktop shell: bridge
// lines out on standard output, shell lines in on standard input.
#include <memory>

#include "backend/core/app_state.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr const char* kRpcPrefix = "VELDRA_RPC:";

// Writes "VELDRA_RPC:" + compact JSON + line feed and flushes; a failed write is dropped.
void emit_rpc(const Json& message);

// Reads shell lines from `fd` until "shutdown", end of input, a read error or
// a line that is not UTF-8; then cancels `shutdown`. An "update-error" line
// puts the update status back to "ready" with its error. Blocks the calling
// thread.
void listen_backend_stdin(int fd, std::shared_ptr<UpdateController> updates, CancellationToken shutdown);

// Checks for a release 2 s after start, then every 6 hours, until shutdown;
// not at all with "VELDRA_DISABLE_UPDATE_CHECK" set or without a release service.
asio::awaitable<void> schedule_update_checks(std::shared_ptr<AppState> state);

// Sends a "language" line whenever the settings' "uiLanguage" changes.
asio::awaitable<void> watch_ui_language(std::shared_ptr<AppState> state, CancellationToken stop);

}  // namespace veldra
