#pragma once
// Writing to a client that may stop reading. Each wait for the socket to take
// more is bounded: a client that takes nothing for that long has its
// connection reset when it is closed, so its descriptor and the kernel's
// buffers are let go of at once, while a slow reader that keeps taking bytes
// is never cut off.
#include <chrono>
#include <cstddef>
#include <span>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace veldra {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Writes are tried at once and waited for only when the socket is full.
void make_non_blocking(tcp::socket& socket);

// Waits until the socket takes bytes again, or until the client is seen to
// have taken some (a write may then still find no room, and wait again).
// After `idle_limit` in which the client took nothing: beast::error::timeout,
// and the socket is set to be reset when closed.
asio::awaitable<beast::error_code> wait_writable(tcp::socket& socket, std::chrono::milliseconds idle_limit);

// At least one byte of `buffers` (taken by value: they outlive the caller's
// call), or the error that stopped it.
template <class Buffers>
asio::awaitable<std::pair<beast::error_code, std::size_t>> send_some(tcp::socket& socket, Buffers buffers,
                                                                     std::chrono::milliseconds idle_limit) {
    make_non_blocking(socket);
    for (;;) {
        beast::error_code ec;
        const std::size_t sent = socket.write_some(buffers, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::pair{ec, sent};
        if (auto waited = co_await wait_writable(socket, idle_limit)) co_return std::pair{waited, std::size_t{0}};
    }
}

// All of `buffers`, however many there are.
asio::awaitable<beast::error_code> send_buffers(tcp::socket& socket, std::span<const asio::const_buffer> buffers,
                                                std::chrono::milliseconds idle_limit);

// All of an answer, header and body.
asio::awaitable<beast::error_code> send_message(tcp::socket& socket, beast::http::message_generator& message,
                                                std::chrono::milliseconds idle_limit);

}  // namespace veldra
