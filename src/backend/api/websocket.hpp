#pragma once
// "/ws": every interface page is a viewer; the page that brings the engine
// key becomes the audio engine.
#include <memory>

#include "backend/api/http.hpp"
#include "backend/core/app_state.hpp"

namespace veldra {

inline constexpr std::size_t kWsMaxMessage = 8192;
inline constexpr std::size_t kEngineMaxText = 8000;

// Answers 409 to a second engine, else upgrades and runs the session to its end.
asio::awaitable<HttpAnswer> handle_ws_upgrade(HttpExchange& exchange, std::shared_ptr<AppState> state,
                                              std::string_view query);

}  // namespace veldra
