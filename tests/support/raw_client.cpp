#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace veldra::test {

RawClient::RawClient(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket or connect throws, so a constructed client always holds a connected socket.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot connect to the backend");
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a peer that has gone return an error here instead of raising SIGPIPE,
        // which would end the test program.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string RawClient::receive(std::chrono::milliseconds quiet, std::string_view until) {
    std::string got;
    char chunk[65536];
    for (;;) {
        // The match is checked before each poll, so text already received returns without waiting;
        // quiet restarts after every chunk, so the total wait can exceed it.
        if (!until.empty() && got.find(until) != std::string::npos) return got;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return got;
        got.append(chunk, static_cast<std::size_t>(n));
    }
}

bool RawClient::closed_by_server(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    for (;;) {
        // The wait shrinks with each pass: with a 500 ms timeout and data arriving after 200 ms,
        // the next poll waits about 300 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        // Incoming data is discarded; only end of stream or a receive error counts as closed.
        if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
    }
}

bool RawClient::upgrade(const std::string& query) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string request = "GET /ws?" + query + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send(request)) return false;
    // Only the handshake answer: the state that follows stays unread.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
    return head.starts_with("HTTP/1.1 101");
}

std::string ws_frame(std::uint8_t first, std::string_view payload, bool masked) {
    std::string frame(1, static_cast<char>(first));
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    // A length up to 125 fits in the second byte; 300 instead gives 126, then 0x01 and 0x2c.
    if (payload.size() < 126) {
        frame += static_cast<char>(mask_bit | payload.size());
    } else {
        frame += static_cast<char>(mask_bit | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) frame.append(key, 4);
    // Each payload byte is XORed with key byte i % 4, so the fifth byte uses the first key byte
    // again.
    for (std::size_t i = 0; i < payload.size(); ++i) frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return frame;
}

}  // namespace veldra::test
