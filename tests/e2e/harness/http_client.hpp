#pragma once
// Plain HTTP and WebSocket clients for talking to a backend on 127.0.0.1.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "backend/util/json.hpp"

namespace veldra::test {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    Json json() const { return parse_json(body).value_or(Json()); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a new connection. "Host" is set to 127.0.0.1:<port> unless
// `headers` names one; POST-like requests get "x-ra-vo: 1" only when asked.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = {});

// The usual calls of the interface: guard header set, JSON body.
HttpReply api_get(std::uint16_t port, const std::string& target);
HttpReply api_post(std::uint16_t port, const std::string& target, const Json& body = Json::object());

class WsClient {
public:
    // Connects to "/ws" with the query; throws on a refused handshake.
    WsClient(std::uint16_t port, const std::string& query = {});
    ~WsClient();

    // The next text message as JSON; none on timeout or end.
    std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until a message of `type` arrives (skipping others).
    std::optional<Json> next_of(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void send_text(const std::string& text);
    // Sends a ping and reports whether a pong with the same payload came back.
    bool ping_pong(const std::string& payload);
    // True once the server has ended the connection.
    bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A plain TCP connection for what the clients above would never send.
class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // False once the server no longer takes bytes.
    bool send(std::string_view bytes);
    // What arrives until the server closes, `quiet` passes with nothing new,
    // or `until` is found in what has arrived.
    std::string receive(std::chrono::milliseconds quiet = std::chrono::seconds(2), std::string_view until = {});
    // True when the server ends the connection within `timeout` (what it
    // sends before is read and dropped).
    bool closed_by_server(std::chrono::milliseconds timeout);
    // Sends a WebSocket handshake for "/ws?<query>"; true on 101.
    bool upgrade(const std::string& query);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint16_t port_;
};

// One WebSocket frame as a client would send it: `first` is the FIN, RSV and
// opcode byte; masked unless `masked` is false.
std::string ws_frame(std::uint8_t first, std::string_view payload, bool masked = true);

// The status of a WebSocket handshake that the server refuses (409 for a second engine).
int ws_refusal_status(std::uint16_t port, const std::string& query);

}  // namespace veldra::test
