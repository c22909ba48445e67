#pragma once
// Raw bytes over TCP to a server on 127.0.0.1, for requests and frames that
// well-behaved clients never send.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace veldra::test {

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

}  // namespace veldra::test
