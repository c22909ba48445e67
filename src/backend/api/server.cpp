#include "backend/api/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/process.hpp"

namespace veldra {

namespace {

// What the stop needs to reach each open connection.
struct Connection {
    asio::strand<asio::any_io_executor> strand;
    beast::tcp_stream stream;
    bool idle = true;
    bool stopping = false;

    Connection(asio::strand<asio::any_io_executor> s, tcp::socket socket)
        : strand(std::move(s)), stream(std::move(socket)) {}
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
            asio::post(c->strand, [c] {
                c->stopping = true;
                if (c->idle) c->stream.socket().cancel();
            });
        }
        if (open.empty()) all_closed->notify();
    }

    // Whatever a connection waits for (a client that stopped reading, a body
    // that stopped arriving) fails now.
    void close_all() {
        std::lock_guard lock(mutex);
        for (const auto& c : open) {
            asio::post(c->strand, [c] {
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

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, HttpHandler handler,
                                     std::shared_ptr<Connections> registry, ServerTimes times) {
    beast::flat_buffer buffer;
    for (;;) {
        if (conn->stopping) break;
        conn->idle = true;
        RequestParser parser;
        // Bodies are bounded by whoever reads them, after the guard has looked.
        parser.body_limit(boost::none);
        conn->stream.expires_after(times.header_timeout);
        auto [read_error, read_bytes] =
            co_await http::async_read_header(conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        conn->stream.expires_never();
        conn->idle = false;
        if (read_error) break;
        HttpExchange exchange(conn->stream, buffer, parser);
        HttpAnswer answer = co_await handler(exchange);
        // A WebSocket session has run to its end inside the handler.
        if (exchange.taken_over() || !answer) break;
        // A body the handler left unread would be taken for the next request.
        const bool body_left = !exchange.body_done();
        // So would whatever follows a body of unknown extent.
        const bool keep_alive = exchange.keep_alive() && !body_left && !exchange.must_close() &&
                                !exchange.unknown_transfer_coding() && !conn->stopping;
        auto [write_error, written] =
            co_await beast::async_write(conn->stream, std::move(*answer), asio::as_tuple(asio::use_awaitable));
        if (write_error) break;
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
                                   ServerTimes times) {
    auto ex = co_await asio::this_coro::executor;
    auto registry = std::make_shared<Connections>();
    registry->all_closed = std::make_shared<Notify>(ex);

    // The acceptor belongs to this coroutine's strand; the stop is posted there.
    asio::steady_timer backoff(ex);
    auto stop = shutdown.on_cancel([ex, &acceptor, &backoff, registry] {
        asio::post(ex, [&acceptor, &backoff, registry] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            backoff.cancel();
            registry->stop_all();
        });
    });

    Status outcome;
    while (!shutdown.is_cancelled()) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (shutdown.is_cancelled() || ec == asio::error::operation_aborted) break;
            // A connection that failed before we saw it is not the server's failure.
            if (ec == asio::error::connection_aborted) continue;
            // Out of descriptors: the waiting connection stays queued, so
            // accepting again at once would spin. Serve on and retry later.
            if (out_of_descriptors(ec)) {
                backoff.expires_after(times.accept_backoff);
                co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            outcome = fail(ec.message());
            break;
        }
        (void)platform::set_cloexec(socket.native_handle());
        // Each connection on a strand of its own over the shared pool.
        auto strand = asio::make_strand(acceptor.get_executor());
        auto conn = std::make_shared<Connection>(strand, std::move(socket));
        {
            std::lock_guard lock(registry->mutex);
            if (registry->stopping) continue;
            registry->open.insert(conn);
        }
        asio::co_spawn(strand, run_connection(conn, handler, registry, times), asio::detached);
    }
    stop.reset();
    registry->stop_all();
    // Busy connections get a moment to finish, then are ended.
    asio::steady_timer grace(ex);
    grace.expires_after(times.stop_grace);
    grace.async_wait([registry](boost::system::error_code ec) {
        if (!ec) registry->close_all();
    });
    co_await registry->all_closed->wait();
    grace.cancel();
    co_return outcome;
}

}  // namespace veldra
