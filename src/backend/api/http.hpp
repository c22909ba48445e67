#pragma once
// One request on a connection: its header is read, its body is read only as
// the handler asks, and a handler may take the connection over (WebSocket).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "backend/core/cancel.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"
#include "backend/util/text_pieces.hpp"
#include "platform/descriptors.hpp"

namespace veldra {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Bodies larger than this cannot be read by any route.
inline constexpr std::uint64_t kRouterBodyLimit = 1'073'807'360;

using RequestParser = http::request_parser<http::buffer_body>;
using RequestHeader = http::request_header<>;

// A span of an open file to send after an answer's header.
struct FileSpan {
    platform::UniqueFd file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class HttpExchange {
public:
    // A body that stops arriving for `body_idle_limit` fails its read; a
    // client that takes nothing of what is sent for `send_idle_limit` fails
    // the send.
    HttpExchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                 std::chrono::milliseconds body_idle_limit = std::chrono::seconds(30),
                 std::chrono::milliseconds send_idle_limit = std::chrono::seconds(60))
        : stream_(stream), buffer_(buffer), parser_(parser), body_idle_limit_(body_idle_limit),
          send_idle_limit_(send_idle_limit) {}

    const RequestHeader& header() const { return parser_.get().base(); }
    // Whether the connection goes on after an answer made now: the client
    // asks for it, and nothing of this request is left unread or of unknown
    // extent. An answer says what this says, so a client is told of a close.
    bool keep_alive() const {
        return parser_.get().keep_alive() && body_done() && !must_close_ && !unknown_transfer_coding();
    }

    // The whole body, refused beyond `limit` bytes.
    asio::awaitable<Result<std::string>> read_body(std::uint64_t limit);

    // The body piece by piece as it arrives; `on_chunk` may stop the read by
    // failing. Refused beyond `limit` bytes in all.
    asio::awaitable<Status> read_body_chunks(std::uint64_t limit,
                                             const std::function<Status(std::string_view)>& on_chunk);

    // True once the body has been read to its end (or there was none).
    bool body_done() const { return parser_.is_done(); }

    // True when a Transfer-Encoding other than plain "chunked" leaves the
    // body's extent unknown.
    bool unknown_transfer_coding() const;

    // The answer's body: `span` of a file, sent by the server after the
    // header (whose Content-Length must say its length).
    void send_file_after(FileSpan span) { file_after_ = std::move(span); }
    std::optional<FileSpan>& file_after() { return file_after_; }
    // Or the pieces of a text, each sent from where it lies.
    void send_pieces_after(std::shared_ptr<const TextPieces> text) { pieces_after_ = std::move(text); }
    const std::shared_ptr<const TextPieces>& pieces_after() const { return pieces_after_; }

    // The connection ends after this answer.
    void close_after() { must_close_ = true; }
    bool must_close() const { return must_close_; }

    // For a handler that takes the connection over.
    beast::tcp_stream& stream() { return stream_; }
    beast::flat_buffer& buffer() { return buffer_; }
    std::chrono::milliseconds send_idle_limit() const { return send_idle_limit_; }
    void take_over() { taken_over_ = true; }
    bool taken_over() const { return taken_over_; }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    std::chrono::milliseconds body_idle_limit_;
    std::chrono::milliseconds send_idle_limit_;
    bool taken_over_ = false;
    bool continue_sent_ = false;
    bool must_close_ = false;
    std::optional<FileSpan> file_after_;
    std::shared_ptr<const TextPieces> pieces_after_;
};

// The path (without query, "/" when empty) and the query of a request
// target; an absolute-form target ("http://host/path") counts by its path.
struct TargetParts {
    std::string_view path;
    std::string_view query;
    bool has_query = false;
};
TargetParts split_target(std::string_view target);

// The answer to send, or none when the handler took the connection over.
using HttpAnswer = std::optional<http::message_generator>;
using HttpHandler = std::function<asio::awaitable<HttpAnswer>(HttpExchange&)>;

// The three headers every answer that passes the request guard carries.
void stamp_security_headers(http::fields& fields);

// Every answer behind the guard is finished here, so none lacks the headers.
template <class Body>
http::message_generator make_answer(http::response<Body>&& answer) {
    stamp_security_headers(answer.base());
    return http::message_generator(std::move(answer));
}

// A compact JSON answer.
http::message_generator json_response(http::status status, const Json& body, unsigned version, bool keep_alive);
// A JSON answer whose text is written already.
http::message_generator json_text_response(http::status status, std::string text, unsigned version, bool keep_alive);
// A JSON answer whose text is written already, in pieces: the header here,
// the pieces sent by the server after it.
http::message_generator json_pieces_response(HttpExchange& exchange, http::status status,
                                             std::shared_ptr<const TextPieces> text);
// An answer with an empty body.
http::message_generator empty_response(http::status status, unsigned version, bool keep_alive);
// The guard's refusal: 403, empty body, no added headers.
http::message_generator refusal_response(unsigned version, bool keep_alive);

}  // namespace veldra
