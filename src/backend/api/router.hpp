#pragma once
#include <memory>

#include "backend/api/server.hpp"
#include "backend/core/app_state.hpp"

namespace veldra {

// The request handler of the local server.
HttpHandler build_router(std::shared_ptr<AppState> state);

}  // namespace veldra
