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

    void remove(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mutex);
        open.erase(c);
        if (stopping && open.empty()) all_closed->notify();
    }
};

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, HttpHandler handler,
                                     std::shared_ptr<Connections> registry) {
    beast::flat_buffer buffer;
    for (;;) {
        if (conn->stopping) break;
        conn->idle = true;
        RequestParser parser;
        parser.body_limit(kRouterBodyLimit);
        auto [read_error, read_bytes] =
            co_await http::async_read_header(conn->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        conn->idle = false;
        if (read_error) break;
        HttpExchange exchange(conn->stream, buffer, parser);
        HttpAnswer answer = co_await handler(exchange);
        // A WebSocket session has run to its end inside the handler.
        if (exchange.taken_over() || !answer) break;
        // A body the handler left unread would be taken for the next request.
        const bool keep_alive = exchange.keep_alive() && exchange.body_done() && !conn->stopping;
        auto [write_error, written] =
            co_await beast::async_write(conn->stream, std::move(*answer), asio::as_tuple(asio::use_awaitable));
        if (write_error || !keep_alive) break;
    }
    beast::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream.socket().close(ignored);
    registry->remove(conn);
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

asio::awaitable<Status> serve_http(tcp::acceptor acceptor, HttpHandler handler, CancellationToken shutdown) {
    auto ex = co_await asio::this_coro::executor;
    auto registry = std::make_shared<Connections>();
    registry->all_closed = std::make_shared<Notify>(ex);

    // The acceptor belongs to this coroutine's strand; the stop is posted there.
    auto stop = shutdown.on_cancel([ex, &acceptor, registry] {
        asio::post(ex, [&acceptor, registry] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            registry->stop_all();
        });
    });

    Status outcome;
    while (!shutdown.is_cancelled()) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (shutdown.is_cancelled() || ec == asio::error::operation_aborted) break;
            // A connection that failed before we saw it is not the server's failure.
            if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
                ec == asio::error::no_buffer_space) {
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
        asio::co_spawn(strand, run_connection(conn, handler, registry), asio::detached);
    }
    stop.reset();
    registry->stop_all();
    co_await registry->all_closed->wait();
    co_return outcome;
}

}  // namespace veldra
