#pragma once
// The one document the interface shows, and its broadcast after a change.
#include "backend/core/app_state.hpp"
#include "backend/util/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// Takes the store lock itself: never call it with the lock held.
Result<Json> build_state_snapshot(AppState& app);

// Sends the snapshot as a "state" message to every WebSocket client; never
// fails and does nothing once the backend is shutting down.
void broadcast_state(AppState& app);

// The snapshot as the "state" message text.
std::string state_message(Json snapshot);

}  // namespace veldra
