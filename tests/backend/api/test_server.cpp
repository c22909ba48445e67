/*
 * Gives the tests a real HTTP server on a loopback port and blocking clients to talk to it.
 * site_handler returns a coroutine that routes each request by method and path (uploads into the
 * site's library, GET and HEAD to files under the site's media or root folder, anything else to
 * 404), and it records upload failures in the shared Site under its mutex. TestServer binds an
 * ephemeral port, runs serve_http on one io_context thread, and in its destructor cancels, waits,
 * stops and joins in that order. fetch sends one request per fresh connection and reads one reply;
 * post_form builds its body with multipart_body.
 */
#include "backend/api/test_server.hpp"

#include <stdexcept>

#include "backend/api/files.hpp"

namespace veldra::test {

namespace fs = std::filesystem;

HttpHandler site_handler(std::shared_ptr<Site> site) {
    return [site](HttpExchange& exchange) -> asio::awaitable<HttpAnswer> {
        const auto& header = exchange.header();
        std::string_view path = header.target();
        // The query string is dropped before routing, so "/api/upload?x=1" is still an upload.
        path = path.substr(0, path.find('?'));
        const auto method = header.method();
        if (method == http::verb::post && (path == "/api/upload" || path == "/api/reference-upload")) {
            const auto route = path == "/api/upload" ? UploadRoute::Media : UploadRoute::Reference;
            // On success the stored description is sent back as JSON with 200; otherwise the
            // message is pushed under the site mutex before the 400, because handlers run on
            // connection threads while the test reads upload_errors from its own.
            auto stored = co_await receive_upload(exchange, site->library, route, site->upload_limit);
            if (stored) co_return json_response(http::status::ok, *stored, header.version(), exchange.keep_alive());
            {
                std::lock_guard lock(site->mutex);
                site->upload_errors.push_back(stored.error().message);
            }
            co_return json_response(http::status::bad_request, Json{{"error", stored.error().message}},
                                    header.version(), exchange.keep_alive());
        }
        if (method == http::verb::get || method == http::verb::head) {
            // "/media/" is 7 characters, so substr(7) leaves the name to join onto the media
            // folder.
            if (path.starts_with("/media/")) co_return co_await serve_file(exchange, site->media / path.substr(7));
            co_return co_await serve_static(exchange, site->root, path);
        }
        // Every other method, and POST to any other path, gets an empty 404.
        co_return empty_response(http::status::not_found, header.version(), exchange.keep_alive());
    };
}

TestServer::TestServer(HttpHandler handler, ServerOptions options) {
    // Port 0 lets the system pick a free port; the real one is read back from the bound acceptor.
    auto acceptor = bind_loopback(io_.get_executor(), 0);
    if (!acceptor) throw std::runtime_error(acceptor.error().message);
    port_ = acceptor->local_endpoint().port();
    // The future lets the destructor wait for the serving loop to end after cancellation.
    served_ = asio::co_spawn(asio::make_strand(io_), serve_http(std::move(*acceptor), std::move(handler), shutdown_, options),
                             asio::use_future);
    // Only the accepting loop runs here; connections have threads of their own.
    threads_.emplace_back([this] { io_.run(); });
}

// Cancelling first lets serve_http return on its own; the wait is bounded at 10 seconds and its
// outcome is ignored, so io_.stop() ends the run loop either way before the threads are joined.
TestServer::~TestServer() {
    shutdown_.cancel();
    served_.wait_for(std::chrono::seconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
}

Reply fetch(std::uint16_t port, http::verb method, std::string_view target, const HeaderList& headers,
            std::string body) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // 11 means HTTP/1.1.
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = std::move(body);
    // Only non-GET, non-HEAD requests get a Content-Length from prepare_payload; GET and HEAD go
    // out without one.
    if (method != http::verb::get && method != http::verb::head) request.prepare_payload();
    http::write(socket, request);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default body limit so that large replies are read in full.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD reply carries a Content-Length but no body, so the parser must not wait for one.
    if (method == http::verb::head) parser.skip(true);
    http::read(socket, buffer, parser);
    Reply reply;
    reply.status = parser.get().result_int();
    reply.headers = parser.get().base();
    reply.body = std::move(parser.get().body());
    return reply;
}

// Each part is written as its delimiter, a Content-Disposition line and, for files, an
// octet-stream Content-Type; the content is then followed by the CRLF that begins the next
// delimiter. An empty list gives only the closing "--<boundary>--\r\n".
std::string multipart_body(std::string_view boundary, const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += "--";
        body += boundary;
        body += "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) body += "; filename=\"" + *part.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n";
        body += part.content;
        body += "\r\n";
    }
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

Reply post_form(std::uint16_t port, std::string_view target, const std::vector<FormPart>& parts,
                const HeaderList& extra) {
    constexpr std::string_view boundary = "----formBoundary7MA4YWxkTrZu0gW";
    HeaderList headers{{http::field::content_type, "multipart/form-data; boundary=" + std::string(boundary)}};
    // Extra headers come after the Content-Type, and fetch sets each in turn, so an extra
    // Content-Type replaces this one.
    headers.insert(headers.end(), extra.begin(), extra.end());
    return fetch(port, http::verb::post, target, headers, multipart_body(boundary, parts));
}

std::vector<std::string> stored_uploads(const fs::path& library) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads turn a missing folder into an empty list and stop quietly on an
    // error partway through; names come in directory order, not sorted.
    for (fs::directory_iterator it(library / "uploads", ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

}  // namespace veldra::test
