#pragma once
// The audio-engine page plays; the backend commands it, keeps the playback
// state from its ticks and moves through the queue when a track ends.
#include <cstdint>
#include <string_view>

#include "backend/core/app_state.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// These take the store already locked.
Status send_player_command(LibraryStore& store, const Json& command);
Status load_track(LibraryStore& store, std::string_view id);
Status stop_track_playback(LibraryStore& store, std::string_view id);

// One "/api/playback" action; takes the store lock itself.
Status run_player_command(AppState& app, const Json& body);

// One event from the engine connection `connection_id`; takes the store lock itself.
void handle_player_event(AppState& app, std::uint64_t connection_id, const Json& event);

}  // namespace veldra
