/*
 * Runs a loopback HTTP/1.1 server whose answers tests script per path. The constructor binds and
 * listens, then starts serve() on its own thread; serve accepts each connection and gives it a
 * worker thread running handle(). Under mutex_, handle reads and parses the request head, logs it,
 * takes the path's next scripted step and copies its blob. It then builds the reply with
 * answer_for and bends it as the step asks. Every wait also polls an eventfd, so the destructor's
 * single write ends all waits before the threads are joined.
 */
#include "support/artifact_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace veldra::test {

namespace {

// read_head checks this before each read, so up to one 4096-byte chunk more may be buffered before
// it gives up.
constexpr std::size_t kMaxHead = 64 * 1024;

// The text goes into the status line and into the short error bodies; any code not listed gets
// "Status".
std::string reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// Waits until `fd` is ready for `events`; false once the server is closing.
bool wait_for(int fd, short events, int wake) {
    // Any event on the wake descriptor means closing. Errors or hangups on `fd` still return true,
    // so the following send or recv reports them.
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        // A signal during poll is not closing, so the wait starts again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return false;
        return true;
    }
}

bool send_all(int fd, std::string_view bytes, int wake) {
    while (!bytes.empty()) {
        if (!wait_for(fd, POLLOUT, wake)) return false;
        // MSG_NOSIGNAL stops a peer that has gone from raising SIGPIPE. MSG_DONTWAIT keeps the
        // call from blocking past the poll.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The request line and headers, without the blank line.
std::optional<std::string> read_head(int fd, int wake) {
    std::string got;
    char chunk[4096];
    for (;;) {
        // Bytes after the blank line, such as a request body, are dropped.
        if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) return got.substr(0, end);
        if (got.size() > kMaxHead || !wait_for(fd, POLLIN, wake)) return std::nullopt;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Zero means the peer closed before the head was complete.
        if (n <= 0) return std::nullopt;
        got.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<LoggedRequest> parse_request(std::string_view head) {
    LoggedRequest request;
    auto line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const auto sp1 = first.find(' ');
    // When sp1 is npos, the search also starts at npos, so sp2 is npos too. For "GET /a HTTP/1.1",
    // sp1=3 and sp2=6, giving target "/a".
    const auto sp2 = first.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    request.method = std::string(first.substr(0, sp1));
    request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    // Lines without a colon are skipped. emplace keeps the first value of a repeated header.
    while (line_end != std::string_view::npos) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                             : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        request.headers.emplace(std::move(name), std::string(trim(line.substr(colon + 1))));
    }
    return request;
}

// The start of a "bytes=N-" range; any other form is not understood.
std::optional<std::size_t> range_start(std::string_view value) {
    // Only an open-ended start is accepted: "bytes=100-" gives 100. "bytes=0-99", "bytes=-5" and
    // "bytes=-" are all rejected, so the full body is served.
    if (!value.starts_with("bytes=") || !value.ends_with("-")) return std::nullopt;
    const std::string_view digits = value.substr(6, value.size() - 7);
    std::size_t start = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return start;
}

struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

Answer answer_for(const LoggedRequest& request, const ArtifactStep& step, const std::optional<std::string>& blob) {
    Answer a;
    if (step.status != 0) {
        a.status = step.status;
        a.body = reason(step.status) + "\n";
        if (step.status >= 300 && step.status < 400 && !step.location.empty()) {
            a.headers.emplace_back("Location", step.location);
        }
    } else if (!blob) {
        a.status = 404;
        a.body = reason(404) + "\n";
    } else {
        const std::size_t size = blob->size();
        a.headers.emplace_back("Content-Type", "application/octet-stream");
        std::optional<std::size_t> start;
        // With honour_range false, Range is ignored and Accept-Ranges is not sent, so the answer
        // is a plain 200.
        if (const auto range = request.headers.find("range"); range != request.headers.end() && step.honour_range) {
            start = range_start(range->second);
        }
        if (step.honour_range) a.headers.emplace_back("Accept-Ranges", "bytes");
        if (!start) {
            a.body = *blob;
        } else if (*start < size) {
            a.status = 206;
            a.headers.emplace_back("Content-Range",
                                   "bytes " + std::to_string(*start) + "-" + std::to_string(size - 1) + "/" +
                                       std::to_string(size));
            a.body = blob->substr(*start);
        } else {
            a.status = 416;
            a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            a.body = reason(416) + "\n";
        }
    }
    // A set override replaces whatever Content-Range was built; an empty string removes it
    // altogether.
    if (step.content_range) {
        std::erase_if(a.headers, [](const auto& h) { return h.first == "Content-Range"; });
        if (!step.content_range->empty()) a.headers.emplace_back("Content-Range", *step.content_range);
    }
    return a;
}

}  // namespace

ArtifactServer::ArtifactServer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    const int one = 1;
    // SO_REUSEADDR lets a port that is still in TIME_WAIT from an earlier run be bound again.
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto bound = [&] {
        // A fixed port another test run holds may come free in a moment.
        for (int tries = 0; tries < (port == 0 ? 1 : 100); ++tries) {
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
            if (errno != EADDRINUSE) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    // The checks short-circuit, so listen and getsockname only run once the earlier steps succeed.
    // On any failure both descriptors are closed before the throw.
    if (fd_ < 0 || wake_ < 0 || !bound() || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd_ >= 0) ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
        throw std::runtime_error("the artifact server cannot listen");
    }
    // getsockname reports the port the kernel chose when `port` was 0.
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once port_ and both descriptors are valid.
    thread_ = std::thread([this] { serve(); });
}

// The eventfd value is never read back. thread_ is joined first, so serve can no longer add
// workers while workers_ is being joined.
ArtifactServer::~ArtifactServer() {
    // The wake stays readable, so every wait in every thread ends.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
    for (auto& worker : workers_) worker.join();
    ::close(fd_);
    ::close(wake_);
}

std::string ArtifactServer::url(const std::string& path) const {
    // The address is spelled out to match the loopback bind.
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ArtifactServer::put(const std::string& path, std::string blob) {
    std::lock_guard lock(mutex_);
    // A later put for the same path replaces the earlier blob.
    blobs_[path] = std::move(blob);
}

void ArtifactServer::script(const std::string& path, std::vector<ArtifactStep> steps) {
    std::lock_guard lock(mutex_);
    // Any steps still left from an earlier script for this path are discarded.
    scripts_[path] = std::deque<ArtifactStep>(steps.begin(), steps.end());
}

std::vector<LoggedRequest> ArtifactServer::requests() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can inspect it while requests continue.
    return log_;
}

std::size_t ArtifactServer::request_count() {
    std::lock_guard lock(mutex_);
    return log_.size();
}

void ArtifactServer::serve() {
    for (;;) {
        if (!wait_for(fd_, POLLIN, wake_)) return;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept does not stop the server; it goes back to waiting.
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        // The worker closes the client once handle returns, so handle's early returns need not
        // close it.
        workers_.emplace_back([this, client] {
            handle(client);
            ::close(client);
        });
    }
}

void ArtifactServer::handle(int client) {
    // A head that cannot be read or parsed is neither logged nor answered.
    const auto head = read_head(client, wake_);
    if (!head) return;
    const auto request = parse_request(*head);
    if (!request) return;

    // Without a script step, the defaults (status 0, honour_range true) give the plain answer from
    // the blob.
    ArtifactStep step;
    std::optional<std::string> blob;
    {
        std::lock_guard lock(mutex_);
        // The request is logged before any reply is sent, including scripted failures.
        log_.push_back(*request);
        // The query string is cut off, so "/a?x=1" uses the steps and blob of "/a".
        const std::string path = request->target.substr(0, request->target.find('?'));
        if (auto script = scripts_.find(path); script != scripts_.end() && !script->second.empty()) {
            step = std::move(script->second.front());
            script->second.pop_front();
        }
        // The blob is copied under the lock, so the reply is built without holding mutex_.
        if (auto found = blobs_.find(path); found != blobs_.end()) blob = found->second;
    }

    Answer a = answer_for(*request, step, blob);
    // Content-Length is that of the right body, except that extra bytes are
    // announced too, so a client reads them rather than dropping them.
    std::size_t content_length = a.body.size();
    // For a 10-byte body, a delta of +1 sends and announces 11 bytes. A delta of -3 sends 7 bytes
    // while still announcing 10.
    if (step.body_delta > 0) {
        a.body.append(static_cast<std::size_t>(step.body_delta), '#');
        content_length = a.body.size();
    } else if (step.body_delta < 0) {
        a.body.resize(a.body.size() - std::min(a.body.size(), static_cast<std::size_t>(-step.body_delta)));
    }
    // Truncation comes after the delta and leaves Content-Length alone. drop_after 4 on a 10-byte
    // body sends 4 bytes but announces 10.
    if (step.drop_after) a.body.resize(std::min(a.body.size(), *step.drop_after));

    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
    for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
    // Without a length, "Connection: close" is what tells the client the body ends at close.
    if (!step.without_length) out += "Content-Length: " + std::to_string(content_length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!send_all(client, out, wake_)) return;

    // Incoming bytes are read and discarded until the peer closes, an error occurs, or the wake
    // fires. Nothing more is ever sent.
    if (step.stall_after_headers) {
        char sink[4096];
        while (wait_for(client, POLLIN, wake_)) {
            const ssize_t n = ::recv(client, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
        return;
    }
    // HEAD gets headers only. The slice is rounded up, so a 10-byte body gives 2-byte slices and
    // five pauses. An empty body sends nothing.
    if (request->method != "HEAD" && step.trickle.count() > 0) {
        const std::size_t slice = (a.body.size() + 7) / 8;
        for (std::size_t at = 0; at < a.body.size(); at += slice) {
            std::this_thread::sleep_for(step.trickle);
            if (!send_all(client, std::string_view(a.body).substr(at, slice), wake_)) return;
        }
    } else if (request->method != "HEAD" && !send_all(client, a.body, wake_)) {
        return;
    }
    ::shutdown(client, SHUT_WR);
}

}  // namespace veldra::test
