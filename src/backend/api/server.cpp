#include "backend/api/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "backend/api/send.hpp"
#include "platform/descriptors.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace {

// What the stop needs to reach each open connection. A connection lives on
// one single-threaded I/O context, so its own executor serialises it.
struct Connection {
    asio::any_io_executor executor;
    beast::tcp_stream stream;
    bool idle = true;
    bool stopping = false;

    explicit Connection(tcp::socket socket) : executor(socket.get_executor()), stream(std::move(socket)) {}
};

// One I/O context per thread, connections handed out in turn: no locks
// between connections, and each context's queue stays on its own core.
class IoThreads {
public:
    explicit IoThreads(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(contexts_.back()->get_executor());
        }
        for (auto& context : contexts_) threads_.emplace_back([c = context.get()] { c->run(); });
    }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;
    // Lets each thread finish what it still has, then joins it.
    ~IoThreads() {
        guards_.clear();
        for (auto& t : threads_) t.join();
    }

    asio::any_io_executor next() { return contexts_[next_++ % contexts_.size()]->get_executor(); }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

struct Connections {
    std::mutex mutex;
    std::set<std::shared_ptr<Connection>> open;
    bool stopping = false;
    std::shared_ptr<Notify> all_closed;

    // Idle connections end now; busy ones finish their answer.
    void stop_all() {
        std::lock_guard lock(mutex);
        stopping = true;
        for (const auto& c : open) {
            asio::post(c->executor, [c] {
                c->stopping = true;
                // The connection may have closed its socket since.
                beast::error_code ignored;
                if (c->idle) c->stream.socket().cancel(ignored);
            });
        }
        if (open.empty()) all_closed->notify();
    }

    // Whatever a connection waits for (a client that stopped reading, a body
    // that stopped arriving) fails now.
    void close_all() {
        std::lock_guard lock(mutex);
        for (const auto& c : open) {
            asio::post(c->executor, [c] {
                beast::error_code ignored;
                c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                c->stream.cancel();
            });
        }
    }

    void remove(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mutex);
        open.erase(c);
        if (stopping && open.empty()) all_closed->notify();
    }
};

// After an answer sent before its request's body was read: the client may
// still be sending, and closing on unread data would reset the connection
// before it reads the answer. Bounded in time and bytes.
asio::awaitable<void> drain_before_close(beast::tcp_stream& stream) {
    constexpr std::size_t kMaxDrain = 1 << 20;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(1));
    char sink[16384];
    for (std::size_t drained = 0; drained < kMaxDrain;) {
        auto [read_error, n] =
            co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (read_error) break;
        drained += n;
    }
    stream.expires_never();
}

// The file part of an answer, sent by the kernel straight from the file.
asio::awaitable<bool> send_file_span(tcp::socket& socket, FileSpan& span, std::chrono::milliseconds idle_limit) {
    make_non_blocking(socket);
    std::uint64_t offset = span.offset;
    std::uint64_t left = span.length;
    while (left > 0) {
        std::error_code ec;
        const auto sent = platform::send_file(socket.native_handle(), span.file, offset, left, ec);
        if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block) {
            if (co_await wait_writable(socket, idle_limit)) co_return false;
            continue;
        }
        // An error, or a file that shrank after its length was announced.
        if (ec || sent == 0) co_return false;
        left -= sent;
    }
    co_return true;
}

// The pieces all in a few writes, each of as many as a write takes.
asio::awaitable<bool> send_pieces(tcp::socket& socket, const TextPieces& text, std::chrono::milliseconds idle_limit) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(text.pieces.size());
    std::size_t size = 0;
    for (const auto piece : text.pieces) {
        if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
        size += piece.size();
    }
    // Sent all the same; a length other than the one announced ends the connection.
    co_return !co_await send_buffers(socket, buffers, idle_limit) && size == text.size;
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, HttpHandler handler,
                                     std::shared_ptr<Connections> registry, ServerOptions options) {
    beast::flat_buffer buffer;
    for (;;) {
        if (conn->stopping) break;
        conn->idle = true;
        RequestParser parser;
        // Bodies are bounded by whoever reads them, after the guard has looked.
        parser.body_limit(boost::none);
        conn->stream.expires_after(options.header_timeout);
        auto [read_error, read_bytes] =
            co_await http::async_read_header(conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        conn->stream.expires_never();
        conn->idle = false;
        if (read_error) break;
        HttpExchange exchange(conn->stream, buffer, parser, options.header_timeout, options.send_timeout);
        HttpAnswer answer = co_await handler(exchange);
        // A WebSocket session has run to its end inside the handler.
        if (exchange.taken_over() || !answer) break;
        // A body the handler left unread would be taken for the next request,
        // and so would whatever follows a body of unknown extent: then the
        // exchange said to close, and the answer with it.
        const bool body_left = !exchange.body_done();
        const bool keep_alive = exchange.keep_alive() && !conn->stopping;
        auto& span = exchange.file_after();
        const auto& pieces = exchange.pieces_after();
        auto& socket = conn->stream.socket();
        const auto limit = options.send_timeout;
        // The header goes out with the start of the body that follows it.
        const bool corked = span || pieces;
        if (corked) platform::set_cork(socket.native_handle(), true);
        const bool sent = !co_await send_message(socket, *answer, limit) &&
                          (!span || co_await send_file_span(socket, *span, limit)) &&
                          (!pieces || co_await send_pieces(socket, *pieces, limit));
        if (corked) platform::set_cork(socket.native_handle(), false);
        if (!sent) break;
        if (!keep_alive) {
            if (body_left && !conn->stopping) co_await drain_before_close(conn->stream);
            break;
        }
    }
    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream.socket().close(ignored);
    registry->remove(conn);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

Result<tcp::acceptor> bind_loopback(asio::any_io_executor ex, std::uint16_t port) {
    const auto refused = [] { return fail("App cũ đang mở. Hãy thoát bản cũ từ khay hệ thống rồi mở lại."); };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return refused();
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return refused();
    }
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return refused();
    }
    return acceptor;
}

asio::awaitable<Status> serve_http(tcp::acceptor acceptor, HttpHandler handler, CancellationToken shutdown,
                                   ServerOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto registry = std::make_shared<Connections>();
    registry->all_closed = std::make_shared<Notify>(ex);

    // The acceptor belongs to this coroutine's strand; the stop is posted
    // there, and may run after this frame is gone, so it owns what it closes.
    struct Listening {
        tcp::acceptor acceptor;
        asio::steady_timer backoff;
    };
    auto listening = std::make_shared<Listening>(Listening{std::move(acceptor), asio::steady_timer(ex)});
    auto stop = shutdown.on_cancel([ex, listening, registry] {
        asio::post(ex, [listening, registry] {
            boost::system::error_code ignored;
            listening->acceptor.close(ignored);
            listening->backoff.cancel();
            registry->stop_all();
        });
    });

    IoThreads io(std::max<std::size_t>(1, options.threads));
    Status outcome;
    while (!shutdown.is_cancelled()) {
        auto [ec, socket] = co_await listening->acceptor.async_accept(io.next(), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (shutdown.is_cancelled() || ec == asio::error::operation_aborted) break;
            // A connection that failed before we saw it is not the server's failure.
            if (ec == asio::error::connection_aborted) continue;
            // Out of descriptors: the waiting connection stays queued, so
            // accepting again at once would spin. Serve on and retry later.
            if (out_of_descriptors(ec)) {
                listening->backoff.expires_after(options.accept_backoff);
                co_await listening->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            outcome = fail(ec.message());
            break;
        }
        (void)platform::set_cloexec(socket.native_handle());
        // Answers are whole when written; waiting to merge them only adds delay.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Connection>(std::move(socket));
        {
            std::lock_guard lock(registry->mutex);
            if (registry->stopping) continue;
            registry->open.insert(conn);
        }
        asio::co_spawn(conn->executor, run_connection(conn, handler, registry, options), asio::detached);
    }
    stop.reset();
    registry->stop_all();
    // Busy connections get a moment to finish, then are ended.
    asio::steady_timer grace(ex);
    grace.expires_after(options.stop_grace);
    grace.async_wait([registry](boost::system::error_code ec) {
        if (!ec) registry->close_all();
    });
    co_await registry->all_closed->wait();
    grace.cancel();
    // The cancel may still be running on its own thread, waking (and letting
    // go of) sessions' wake-ups made on these threads' contexts, which go
    // when this frame ends.
    shutdown.wait_for_callbacks();
    co_return outcome;
}

}  // namespace veldra
