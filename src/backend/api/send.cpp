#include "backend/api/send.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/descriptors.hpp"

namespace veldra {

void make_non_blocking(tcp::socket& socket) {
    // Set once a connection: each setting is a system call.
    if (socket.non_blocking()) return;
    beast::error_code ignored;
    socket.non_blocking(true, ignored);
}

asio::awaitable<beast::error_code> wait_writable(tcp::socket& socket, std::chrono::milliseconds idle_limit) {
    using namespace asio::experimental::awaitable_operators;
    using Clock = asio::steady_timer::clock_type;
    // The kernel says writable only once about a third of the send buffer
    // has drained, which a slow reader may take far longer than the limit to
    // do. What the client's end has acknowledged shows whether it takes bytes
    // meanwhile: looked at eight times a limit, so a client that stops is
    // ended at most an eighth of the limit late.
    const int fd = socket.native_handle();
    const auto held = platform::unacknowledged_bytes(fd);
    const auto deadline = Clock::now() + idle_limit;
    const auto look_every = std::max<Clock::duration>(idle_limit / 8, std::chrono::milliseconds(1));
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        timer.expires_at(std::min(Clock::now() + look_every, deadline));
        auto first = co_await (socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() == 0) co_return std::get<0>(std::get<0>(first));
        // Taken: the caller writes what fits and waits afresh, from now.
        const auto now_held = platform::unacknowledged_bytes(fd);
        if (held && now_held && *now_held < *held) co_return beast::error_code{};
        if (Clock::now() >= deadline) break;
    }
    // Closed gracefully, the unsent bytes would be offered to a client that
    // does not read for minutes more.
    beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    co_return beast::error::timeout;
}

asio::awaitable<beast::error_code> send_buffers(tcp::socket& socket, std::span<const asio::const_buffer> buffers,
                                                std::chrono::milliseconds idle_limit) {
    beast::buffers_suffix<std::span<const asio::const_buffer>> left(buffers);
    for (std::size_t size = beast::buffer_bytes(buffers); size > 0;) {
        auto [ec, sent] = co_await send_some(socket, left, idle_limit);
        if (ec) co_return ec;
        left.consume(sent);
        size -= sent;
    }
    co_return beast::error_code{};
}

asio::awaitable<beast::error_code> send_message(tcp::socket& socket, beast::http::message_generator& message,
                                                std::chrono::milliseconds idle_limit) {
    while (!message.is_done()) {
        beast::error_code ec;
        const auto buffers = message.prepare(ec);
        if (ec) co_return ec;
        auto [send_error, sent] = co_await send_some(socket, buffers, idle_limit);
        if (send_error) co_return send_error;
        message.consume(sent);
    }
    co_return beast::error_code{};
}

}  // namespace veldra
