#pragma once
// An HTTP client over libcurl for downloads the backend makes itself: no
// redirects, no content encoding, https (plain http only to loopback), the
// status and headers before any body, bodies streamed to a callback, a time
// limit on silence, and cancellation that ends a transfer at once.
//
// libcurl is loaded on first use: linked into the executable it would add
// its whole library tree to every start of every mode.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace veldra::platform {

struct HttpHead {
    long status = 0;
    // In arrival order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
    enum class Kind {
        Transport,  // no connection, time-out, a broken or unreadable body, a bad request
        Cancelled,  // HttpCancel::cancel was called
    };
    Kind kind = Kind::Transport;
    std::string message;
};

// How a transfer that did not fail ended.
enum class HttpOutcome {
    Completed,  // the whole body arrived
    Stopped,    // a callback asked to stop
};

using HttpResult = std::expected<HttpOutcome, HttpError>;

// Ends one transfer from any thread, at once.
class HttpCancel {
public:
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    friend class HttpClient;
    void attach(std::function<void()> wake);
    void detach();

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::function<void()> wake_;
};

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{15000};
    // A transfer that receives nothing for this long fails as a transport error.
    std::chrono::milliseconds stall_timeout{60000};
};

class HttpClient {
public:
    // Fails when libcurl cannot be loaded or set up.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});

    // GET `url` with `headers`. `on_head` sees the final status and headers
    // before any body byte; `on_body` each chunk in order. Either returning
    // false stops the transfer with HttpOutcome::Stopped. A status of 400 or
    // more is not an error here: the caller reads it in `on_head`.
    HttpResult get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::function<bool(const HttpHead&)>& on_head,
                   const std::function<bool(std::string_view chunk)>& on_body, HttpCancel& cancel);

    ~HttpClient();

private:
    explicit HttpClient(HttpClientOptions options);
    HttpClientOptions options_;
};

// The text for a refused status, e.g. "HTTP status server error (503 Service
// Unavailable) for url (http://127.0.0.1:8080/a.zip)".
std::string http_status_error(long status, std::string_view url);

}  // namespace veldra::platform
