#pragma once
#include <memory>

#include "backend/api/http.hpp"
#include "backend/core/app_state.hpp"

namespace veldra {

// The request handler of the local server: the guard, "/ws", and the
// dispatcher behind the fallback.
HttpHandler build_router(std::shared_ptr<AppState> state);

// True when the request may reach the router.
bool request_allowed(const RequestHeader& header);

}  // namespace veldra
