/*
 * Blocking HTTP and WebSocket clients for talking to the backend on 127.0.0.1. http_request opens
 * a new connection per call, writes one request with Connection: close and reads one whole
 * response; api_get, api_post and upload_media are presets over it. WsClient handshakes
 * synchronously, then hands the stream to one reader thread that runs the io_context. Incoming
 * messages and pong payloads are queued under a mutex, a condition variable wakes waiters, and
 * writes, pings and closes are posted to that thread through on_thread. ws_refusal_status performs
 * a handshake only to report the HTTP status the server answered.
 */
#include "e2e/harness/http_client.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <sys/time.h>

#include <stdexcept>

namespace veldra::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// SO_RCVTIMEO makes blocking reads fail after the timeout instead of hanging; e.g. 1500 ms becomes
// 1 s and 500000 µs.
void set_read_timeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Every socket these helpers open connects synchronously to loopback and gets a 10-second read
// timeout.
tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_read_timeout(socket, std::chrono::seconds(10));
    return socket;
}

}  // namespace

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const Headers& headers, const std::string& body) {
    asio::io_context io;
    auto socket = connect_to(io, port);
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    // A Host header from the caller, matched case-insensitively, replaces the default one.
    bool has_host = false;
    for (const auto& [name, value] : headers) has_host |= beast::iequals(name, "host");
    if (!has_host) request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = body;
    // A plain GET with no body gets no Content-Length; every other method, even with an empty
    // body, gets one from prepare_payload.
    if (!body.empty() || request.method() != http::verb::get) request.prepare_payload();
    request.keep_alive(false);
    http::write(socket, request);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default body limit so large media responses are read whole.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD response carries Content-Length but no body; skip tells the parser not to wait for
    // one.
    if (request.method() == http::verb::head) parser.skip(true);
    http::read(socket, buffer, parser);
    HttpReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    // Names are lowercased so tests look headers up as "content-type" whatever case the server
    // used.
    for (const auto& field : parser.get()) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers.emplace(name, std::string(field.value()));
    }
    reply.body = parser.get().body();
    return reply;
}

HttpReply api_get(std::uint16_t port, const std::string& target) { return http_request(port, "GET", target); }

HttpReply api_post(std::uint16_t port, const std::string& target, const Json& body) {
    return http_request(port, "POST", target, {{"x-ra-vo", "1"}, {"Content-Type", "application/json"}},
                        canonical_json(body));
}

// Sends a single-file multipart body with its own boundary; throws on any status but 200 and
// returns an empty string when the reply has no mediaId.
std::string upload_media(std::uint16_t port, const std::string& name, const std::string& content) {
    const std::string boundary = "----mediaBoundary";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
                             boundary + "--\r\n";
    const auto reply = http_request(port, "POST", "/api/upload",
                                    {{"x-ra-vo", "1"}, {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                    body);
    if (reply.status != 200) throw std::runtime_error("upload answered " + std::to_string(reply.status) + ": " + reply.body);
    return reply.json().value("mediaId", "");
}

// A reader thread keeps one read outstanding, so waits can time out
// without breaking the stream.
struct WsClient::Impl {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> messages;
    std::optional<std::string> pong;
    bool ended = false;
    beast::flat_buffer buffer;

    // Each completed read queues the whole message and starts the next read, so one read stays
    // outstanding while the stream is open; the first error marks the stream ended and stops the
    // chain, after which io.run runs out of work and returns.
    void read_next() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lock(mutex);
            if (ec) {
                ended = true;
            } else {
                messages.push_back(beast::buffers_to_string(buffer.data()));
                buffer.consume(buffer.size());
            }
            changed.notify_all();
            if (!ec) read_next();
        });
    }

    // Runs `op` on the reader's thread and waits for it.
    template <class F>
    void on_thread(F op) {
        // The stream is used only from the reader thread; capturing by reference holds because the
        // caller blocks until op has run.
        std::promise<void> done;
        asio::post(io, [&] {
            op();
            done.set_value();
        });
        done.get_future().wait();
    }
};

// The handshake runs on the calling thread before the reader thread starts, so a refused handshake
// throws from the constructor.
WsClient::WsClient(std::uint16_t port, const std::string& query) : impl_(std::make_unique<Impl>()) {
    impl_->ws.next_layer() = connect_to(impl_->io, port);
    // A large library's state is tens of MB.
    impl_->ws.read_message_max(512u << 20);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // Each handshake sends an Origin header naming the same host and port the client connects to.
    impl_->ws.set_option(websocket::stream_base::decorator(
        [host](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
    // Runs on the reader thread during a read; only pong frames are recorded, the latest replacing
    // any earlier one.
    impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::pong) return;
        std::lock_guard lock(impl->mutex);
        impl->pong = std::string(payload);
        impl->changed.notify_all();
    });
    impl_->ws.handshake(host, query.empty() ? "/ws" : "/ws?" + query);
    impl_->read_next();
    // io.run starts only after the first read is queued, so it has work and does not return at
    // once.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Closing the socket makes the pending read fail, which ends the read chain so io.run returns and
// join completes.
WsClient::~WsClient() {
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->ws.next_layer().close(ignored);
    });
    impl_->thread.join();
}

// Queued messages are still returned after the stream ended, and none comes only when the queue is
// empty; a message that is not JSON comes back as a null Json rather than none.
std::optional<Json> WsClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->ended; });
    if (impl_->messages.empty()) return std::nullopt;
    std::string text = std::move(impl_->messages.front());
    impl_->messages.pop_front();
    return parse_json(text).value_or(Json());
}

// Messages of other types are read and discarded, not kept for a later call.
std::optional<Json> WsClient::next_of(const std::string& type, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto message = next(left);
        if (!message) return std::nullopt;
        if (message->is_object() && message->value("type", "") == type) return message;
    }
}

void WsClient::send_text(const std::string& text) {
    impl_->on_thread([&] {
        beast::error_code ignored;
        impl_->ws.text(true);
        impl_->ws.write(asio::buffer(text), ignored);
    });
}

// The old pong is cleared first so an earlier reply cannot satisfy this wait; false on a 5-second
// timeout, when the stream ends, or when the payload differs.
bool WsClient::ping_pong(const std::string& payload) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->pong.reset();
    }
    impl_->on_thread([&] {
        beast::error_code ignored;
        impl_->ws.ping(websocket::ping_data(payload.c_str()), ignored);
    });
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->pong.has_value() || impl_->ended; });
    return impl_->pong == payload;
}

// True once the read chain ended within the timeout, whichever side closed the connection.
bool WsClient::closed_by_server(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

// Shuts the TCP socket down without a WebSocket close frame; the reader then sees the stream end.
void WsClient::close() {
    impl_->on_thread([&] {
        beast::error_code ignored;
        impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    });
}

// Handshake errors go into ec instead of throwing; response holds the status the server answered,
// 101 if it accepted the upgrade.
int ws_refusal_status(std::uint16_t port, const std::string& query) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{connect_to(io, port)};
    websocket::response_type response;
    beast::error_code ec;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws.handshake(response, host, "/ws?" + query, ec);
    return static_cast<int>(response.result_int());
}

}  // namespace veldra::test
