#include "backend/api/router.hpp"

namespace veldra {

HttpHandler build_router(std::shared_ptr<AppState> state) {
    return [state](HttpRequest request) -> asio::awaitable<http::message_generator> {
        // No route is served yet: every request is unknown.
        http::response<http::string_body> answer{http::status::not_found, request.version()};
        answer.keep_alive(request.keep_alive());
        answer.prepare_payload();
        co_return http::message_generator(std::move(answer));
    };
}

}  // namespace veldra
