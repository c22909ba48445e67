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
// a line that is not UTF-8; then cancels `shutdown`. Blocks the calling thread.
void listen_backend_stdin(int fd, CancellationToken shutdown);

// Sends a "language" line whenever the settings' "uiLanguage" changes.
asio::awaitable<void> watch_ui_language(std::shared_ptr<AppState> state, CancellationToken stop);

}  // namespace veldra
