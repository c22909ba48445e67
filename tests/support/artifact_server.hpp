#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for download tests: serves blobs by
// path, and for each request takes the next step of that path's script
// (a status to answer, whether to honour Range, a Content-Range to send, a
// connection dropped after K body bytes, a body cut short or one byte too
// long, a stall after the headers, a redirect). Every request is logged.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veldra::test {

struct ArtifactStep {
    // 0: answer from the blob (200, or 206 for a Range when honour_range).
    int status = 0;
    bool honour_range = true;
    // Sent instead of the right Content-Range; "" sends none.
    std::optional<std::string> content_range;
    // Close the connection after this many body bytes.
    std::optional<std::size_t> drop_after;
    // Body bytes added (positive, announced in Content-Length) or left out
    // (negative: Content-Length stays that of the right body and the
    // connection ends early).
    long body_delta = 0;
    // Send the headers, then nothing, until the connection closes.
    bool stall_after_headers = false;
    // No Content-Length: the body ends when the connection closes.
    bool without_length = false;
    // For 3xx: the Location header.
    std::string location;
    // Sends the body in eight slices with this pause before each, so a
    // client sees the transfer in progress.
    std::chrono::milliseconds trickle{0};
};

struct LoggedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
};

class ArtifactServer {
public:
    // On `port` of 127.0.0.1, any free one when 0.
    explicit ArtifactServer(std::uint16_t port = 0);
    ~ArtifactServer();
    ArtifactServer(const ArtifactServer&) = delete;
    ArtifactServer& operator=(const ArtifactServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

    void put(const std::string& path, std::string blob);
    // Steps taken one per request; once used up, requests get the plain answer.
    void script(const std::string& path, std::vector<ArtifactStep> steps);
    std::vector<LoggedRequest> requests();
    std::size_t request_count();

private:
    void serve();
    void handle(int client);

    int fd_ = -1;
    int wake_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> blobs_;
    std::map<std::string, std::deque<ArtifactStep>> scripts_;
    std::vector<LoggedRequest> log_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace veldra::test
