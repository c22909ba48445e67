#pragma once
// The local HTTP server: one task per connection, keep-alive, and a stop
// that closes idle connections at once and busy ones after a short grace.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "backend/api/http.hpp"
#include "backend/core/cancel.hpp"
#include "base/error.hpp"

namespace veldra {

struct ServerOptions {
    // Threads serving connections, each with an I/O context of its own.
    std::size_t threads = 4;
    // A connection that sends no complete request header within this is
    // closed; so is one whose request body stops arriving for as long.
    std::chrono::milliseconds header_timeout{30'000};
    // A connection whose client takes no byte of what is sent to it (an
    // answer, a WebSocket message) for this long is ended; a slow reader that
    // keeps taking bytes goes on however long the whole takes.
    std::chrono::milliseconds send_timeout{60'000};
    // How long a busy connection may go on after the stop.
    std::chrono::milliseconds stop_grace{250};
    // The pause before accepting again when descriptors run out.
    std::chrono::milliseconds accept_backoff{100};
};

// Serves `acceptor` until `shutdown` is cancelled and every connection ended.
asio::awaitable<Status> serve_http(tcp::acceptor acceptor, HttpHandler handler, CancellationToken shutdown,
                                   ServerOptions options = {});

// An IPv4 listener on 127.0.0.1 that child processes do not inherit.
Result<tcp::acceptor> bind_loopback(asio::any_io_executor ex, std::uint16_t port);

}  // namespace veldra
