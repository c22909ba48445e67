#pragma once
// The local HTTP server: one task per connection, keep-alive, and a graceful
// stop that closes idle connections and lets busy ones finish their answer.
#include <functional>
#include <memory>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "backend/api/http.hpp"
#include "backend/core/cancel.hpp"
#include "backend/util/error.hpp"

namespace veldra {

// Serves `acceptor` until `shutdown` is cancelled and every connection ended.
asio::awaitable<Status> serve_http(tcp::acceptor acceptor, HttpHandler handler, CancellationToken shutdown);

// An IPv4 listener on 127.0.0.1 that child processes do not inherit.
Result<tcp::acceptor> bind_loopback(asio::any_io_executor ex, std::uint16_t port);

}  // namespace veldra
