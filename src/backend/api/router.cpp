#include "backend/api/router.hpp"

#include <cstdio>

#include "backend/api/dispatch.hpp"
#include "backend/api/websocket.hpp"

namespace veldra {

namespace {

constexpr std::string_view kHost = "127.0.0.1";

// The first value of a header when it is made only of visible ASCII and tabs.
std::optional<std::string_view> readable(const RequestHeader& header, http::field field) {
    auto it = header.find(field);
    if (it == header.end()) return std::nullopt;
    const std::string_view value = it->value();
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 32 && b <= 126))) return std::nullopt;
    }
    return value;
}

bool host_acceptable(std::string_view host) {
    if (host == kHost) return true;
    if (!host.starts_with(kHost) || host.size() < kHost.size() + 2 || host[kHost.size()] != ':') return false;
    for (char c : host.substr(kHost.size() + 1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// One write and a flush, so the line reaches stderr whole and at once.
void log_request_failure(const std::string& message) {
    const std::string line = "Request failed: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

asio::awaitable<HttpAnswer> handle_fallback(std::shared_ptr<AppState> state, HttpExchange& exchange) {
    auto answer = co_await dispatch_request(state, exchange);
    if (answer) co_return std::move(*answer);
    log_request_failure(answer.error().message);
    co_return json_response(http::status::bad_request, Json{{"error", answer.error().message}},
                            exchange.header().version(), exchange.keep_alive());
}

}  // namespace

bool request_allowed(const RequestHeader& header) {
    // A missing or unreadable Host becomes "", which host_acceptable rejects.
    const std::string_view host = readable(header, http::field::host).value_or("");
    if (!host_acceptable(host)) return false;
    const auto origin = readable(header, http::field::origin);
    if (origin && *origin != "http://" + std::string(host)) return false;
    const auto method = header.method();
    if (method == http::verb::get || method == http::verb::head) return true;
    // The raw value must be exactly "1".
    auto token = header.find("x-ra-vo");
    return token != header.end() && token->value() == "1";
}

HttpHandler build_router(std::shared_ptr<AppState> state) {
    // Each handler call shares the captured state pointer.
    return [state](HttpExchange& exchange) -> asio::awaitable<HttpAnswer> {
        const auto& header = exchange.header();
        if (!request_allowed(header)) co_return refusal_response(header.version(), exchange.keep_alive());
        // Where such a body ends is unknown, so the connection cannot go on.
        if (exchange.unknown_transfer_coding()) {
            exchange.close_after();
            const std::string message = http::make_error_code(http::error::bad_transfer_encoding).message();
            log_request_failure(message);
            co_return json_response(http::status::bad_request, Json{{"error", message}}, header.version(), false);
        }
        const auto target = split_target(header.target());
        // Only GET on "/ws" upgrades; other methods on that path go to the dispatcher.
        if (header.method() == http::verb::get && target.path == "/ws") {
            co_return co_await handle_ws_upgrade(exchange, state, target.query);
        }
        co_return co_await handle_fallback(state, exchange);
    };
}

}  // namespace veldra
