#pragma once
// Everything the local server answers besides the WebSocket: media, the
// interface files, uploads and the JSON API.
#include <memory>
#include <string>
#include <vector>

#include "backend/api/http.hpp"
#include "backend/core/app_state.hpp"

namespace veldra {

inline constexpr std::uint64_t kJsonBodyLimit = 2'097'152;

// A finished answer, or a failure that the fallback turns into a 400.
asio::awaitable<Result<HttpAnswer>> dispatch_request(std::shared_ptr<AppState> state, HttpExchange& exchange);

// {"ai","media","other","root","total","worker"}; runs on the blocking pool.
Result<Json> storage_usage_summary(const AppState& state);

// What the routes of tracks, queue, settings, sessions and exports see of a request.
struct ApiRequest {
    std::string method;
    std::vector<std::string> segments;
    std::string query;
    Json body;
    unsigned version = 11;
    bool keep_alive = true;
};

// The remaining API routes; 404 for what none of them serves.
asio::awaitable<Result<HttpAnswer>> handle_api_routes(std::shared_ptr<AppState> state, const ApiRequest& request);

}  // namespace veldra
