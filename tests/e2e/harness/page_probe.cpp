/*
 * Support for end-to-end tests in which a page reports back over HTTP: one helper rewrites a
 * shipped file in an application copy and refreshes its manifest hash, one splices a script into a
 * page, one builds a desktop run's environment, and RequestLog runs a loopback listener on its own
 * thread. The RequestLog constructor binds and listens before starting serve(). serve() accepts
 * connections one at a time, stores each request line under mutex_ and wakes wait_for through
 * arrived_. The destructor shuts the socket down so that accept4 fails and serve returns before
 * the join.
 */
#include "e2e/harness/page_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {

// The digest is taken from the same content that is written, so the manifest entry matches the
// file on disk. Only entries whose path equals `relative` exactly are updated, but the whole
// manifest is always written back in canonical form.
void replace_shipped_file(const AppFolder& app, const std::string& relative, const std::string& content) {
    write_file(app.root() / relative, content);
    const auto manifest_path = app.root() / "resources" / "app.manifest.json";
    Json manifest = parse_json(read_file(manifest_path)).value();
    for (auto& entry : manifest["files"]) {
        if (entry["path"] == relative) entry["sha256"] = sha256_hex(content);
    }
    write_file(manifest_path, canonical_json(manifest));
}

std::string with_script(std::string page, const std::string& script) {
    // rfind picks the last closing tag, so an earlier "</body>" in the text is left alone. With no
    // tag at all, the script is appended at the very end.
    const auto at = page.rfind("</body>");
    page.insert(at == std::string::npos ? page.size() : at, "<script>" + script + "</script>");
    return page;
}

EnvChanges desktop_environment(const std::filesystem::path& home, std::uint16_t port,
                               const std::filesystem::path& runtime) {
    return {
        {"VELDRA_HOME", home.string()},
        {"RAVO_PORT", std::to_string(port)},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"VELDRA_DIAGNOSTICS", ""},
        {"VELDRA_DISABLE_UPDATE_CHECK", "1"},
        {"NO_AT_BRIDGE", "1"},
    };
}

namespace {

// A loopback socket bound to any free port; its port in `port`.
int bound_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Binding to port 0 lets the kernel choose a free port; getsockname reads back which one it
    // chose, still in network byte order until ntohs.
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(bound_loopback(port));
    return port;
}

RequestLog::RequestLog() {
    fd_ = bound_loopback(port_);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { serve(); });
}

// shutdown makes the blocked accept4 in serve() return an error, which is what lets the join
// finish. The descriptor is closed only after the join, so it stays valid while the thread still
// uses it.
RequestLog::~RequestLog() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
}

// Returns a copy taken under the lock, so the caller can iterate over it while serve() keeps
// appending.
std::vector<RequestLog::Request> RequestLog::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> RequestLog::lines() {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(std::move(r.line));
    return out;
}

// Every accepted connection adds exactly one entry, even one that sent nothing, so the entry count
// is also the connection count.
std::size_t RequestLog::connections() {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void RequestLog::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// The predicate rescans all stored requests on every wake-up and is also checked once before any
// waiting. A request that arrived before the call is therefore found at once. If nothing matches
// within the timeout, the result is empty.
std::optional<RequestLog::Request> RequestLog::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Request> found;
    arrived_.wait_for(lock, timeout, [&] {
        auto it = std::ranges::find_if(requests_, [&](const Request& r) { return r.line.find(text) != std::string::npos; });
        if (it != requests_.end()) found = *it;
        return found.has_value();
    });
    return found;
}

void RequestLog::serve() {
    for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string request;
        char buf[2048];
        // A two-second receive timeout keeps a silent client from holding the only serving thread
        // indefinitely.
        timeval tv{2, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The first loop reads only until the request line is complete, capped at 16384 bytes, so
        // the arrival time below is taken before the headers are read.
        while (request.find("\r\n") == std::string::npos && request.size() < 16384) {
            const auto n = ::read(client, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // The arrival is noted as soon as the request line is in.
        const auto at = std::chrono::steady_clock::now();
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
            const auto n = ::read(client, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            // Only the text before the first CRLF is kept. With no CRLF, the whole buffer is kept,
            // which is empty when the client sent nothing.
            requests_.push_back({at, request.substr(0, request.find("\r\n"))});
        }
        // The notification comes after the lock is released, so woken waiters can take the lock at
        // once.
        arrived_.notify_all();
        const std::string reply =
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
        (void)!::write(client, reply.data(), reply.size());
        ::close(client);
    }
}

}  // namespace veldra::test
