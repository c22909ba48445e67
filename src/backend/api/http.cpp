/*
 * Implements HttpExchange's body reading, request target splitting and the answer builders.
 * read_body_chunks refuses an over-limit declared length first and answers "Expect: 100-continue"
 * at most once. It then fills a 64 KiB stack chunk through the parser's buffer body, with an idle
 * timeout on each read, and hands each filled chunk to the callback; read_body collects those
 * chunks into one string. Every builder except refusal_response goes through make_answer and so
 * carries the security headers.
 */
#include "backend/api/http.hpp"

#include "backend/api/send.hpp"

namespace veldra {

asio::awaitable<Status> HttpExchange::read_body_chunks(std::uint64_t limit,
                                                       const std::function<Status(std::string_view)>& on_chunk) {
    // A declared length beyond the limit is refused before anything is read,
    // and before a waiting client is told to send it.
    if (const auto declared = parser_.content_length(); declared && *declared > limit) {
        // Checked only when a length is declared. A chunked body is checked against the running
        // total below.
        co_return fail(http::make_error_code(http::error::body_limit).message());
    }
    // A client that waits for leave to send its body (curl on large uploads).
    if (!continue_sent_ && beast::iequals(header()[http::field::expect], "100-continue") && !parser_.is_done()) {
        continue_sent_ = true;
        http::message_generator go_on(http::response<http::empty_body>{http::status::continue_, header().version()});
        if (auto ec = co_await send_message(stream_.socket(), go_on, send_idle_limit_)) co_return fail(ec.message());
    }
    std::uint64_t total = 0;
    char chunk[65536];
    // Each read takes what the buffer has room for: room for a whole chunk.
    if (buffer_.capacity() < sizeof chunk) buffer_.reserve(sizeof chunk);
    while (!parser_.is_done()) {
        // The parser writes body bytes straight into `chunk` and lowers `size` by what it wrote.
        parser_.get().body().data = chunk;
        parser_.get().body().size = sizeof chunk;
        // Read by read until the chunk is full or the body ends, each read
        // bounded, so a client that stops sending cannot hold the connection.
        beast::error_code ec;
        while (!parser_.is_done() && parser_.get().body().size > 0) {
            stream_.expires_after(body_idle_limit_);
            auto [read_error, n] =
                co_await http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
            stream_.expires_never();
            // need_buffer only means the chunk is full and is not kept as an error. Every error,
            // that one included, ends the inner loop.
            if (read_error != http::error::need_buffer) ec = read_error;
            if (read_error) break;
        }
        if (ec) co_return fail(ec.message());
        const std::size_t got = sizeof chunk - parser_.get().body().size;
        total += got;
        // The total is checked after a chunk is filled. With limit 100000 and two full chunks, the
        // first 65536 bytes reach on_chunk and the second chunk, at 131072 bytes, fails the read.
        if (total > limit) co_return fail(http::make_error_code(http::error::body_limit).message());
        if (got > 0) {
            // A failing callback stops the read and its status is returned unchanged.
            if (auto ok = on_chunk(std::string_view(chunk, got)); !ok) co_return ok;
        }
    }
    co_return Status{};
}

asio::awaitable<Result<std::string>> HttpExchange::read_body(std::uint64_t limit) {
    std::string body;
    auto ok = co_await read_body_chunks(limit, [&](std::string_view piece) -> Status {
        body.append(piece);
        return {};
    });
    if (!ok) co_return fail(std::move(ok.error()));
    co_return body;
}

// No Transfer-Encoding gives false, and two or more fields give true. A single value must be
// exactly "chunked" after trimming and case folding, and the parser must agree it is chunked, so
// "gzip, chunked" gives true.
bool HttpExchange::unknown_transfer_coding() const {
    const auto values = header().equal_range(http::field::transfer_encoding);
    if (values.first == values.second) return false;
    if (std::next(values.first) != values.second) return true;
    std::string_view coding = values.first->value();
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    return !beast::iequals(coding, "chunked") || !parser_.chunked();
}

TargetParts split_target(std::string_view target) {
    // Absolute form: skip the scheme and authority.
    const auto scheme_end = target.find("://");
    if (!target.starts_with('/') && scheme_end != std::string_view::npos) {
        const auto path_start = target.find_first_of("/?", scheme_end + 3);
        target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
    }
    TargetParts parts;
    const auto question = target.find('?');
    parts.path = target.substr(0, question);
    if (parts.path.empty()) parts.path = "/";
    if (question != std::string_view::npos) {
        parts.query = target.substr(question + 1);
        parts.has_query = true;
    }
    return parts;
}

// set() replaces any value a handler already put on these fields.
void stamp_security_headers(http::fields& fields) {
    fields.set("x-content-type-options", "nosniff");
    fields.set("referrer-policy", "no-referrer");
    fields.set("content-security-policy",
               "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' blob:; style-src 'self' "
               "'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self' data: blob: "
               "ws://127.0.0.1:*; font-src 'self' data:; worker-src 'self' blob:; frame-src 'self'");
}

http::message_generator json_text_response(http::status status, std::string text, unsigned version, bool keep_alive) {
    http::response<http::string_body> answer{status, version};
    answer.set(http::field::content_type, "application/json");
    answer.body() = std::move(text);
    answer.keep_alive(keep_alive);
    answer.prepare_payload();
    return make_answer(std::move(answer));
}

// A null `text` gives Content-Length 0 and nothing queued after the header.
http::message_generator json_pieces_response(HttpExchange& exchange, http::status status,
                                             std::shared_ptr<const TextPieces> text) {
    http::response<http::empty_body> answer{status, exchange.header().version()};
    answer.set(http::field::content_type, "application/json");
    answer.keep_alive(exchange.keep_alive());
    answer.content_length(text ? text->size : 0);
    if (text) exchange.send_pieces_after(std::move(text));
    return make_answer(std::move(answer));
}

http::message_generator json_response(http::status status, const Json& body, unsigned version, bool keep_alive) {
    return json_text_response(status, canonical_json(body), version, keep_alive);
}

namespace {

http::response<http::empty_body> empty_answer(http::status status, unsigned version, bool keep_alive) {
    http::response<http::empty_body> answer{status, version};
    answer.keep_alive(keep_alive);
    answer.content_length(0);
    return answer;
}

}  // namespace

http::message_generator empty_response(http::status status, unsigned version, bool keep_alive) {
    return make_answer(empty_answer(status, version, keep_alive));
}

// Built without make_answer, so the refusal carries none of the security headers.
http::message_generator refusal_response(unsigned version, bool keep_alive) {
    return http::message_generator(empty_answer(http::status::forbidden, version, keep_alive));
}

}  // namespace veldra
