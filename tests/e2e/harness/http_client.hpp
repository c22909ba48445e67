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
#include "support/raw_client.hpp"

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
// Uploads `content` as a media file named `name`; its "mediaId". Throws
// when the upload is refused.
std::string upload_media(std::uint16_t port, const std::string& name, const std::string& content);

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

// The status of a WebSocket handshake that the server refuses (409 for a second engine).
int ws_refusal_status(std::uint16_t port, const std::string& query);

}  // namespace veldra::test
