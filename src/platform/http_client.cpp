/*
 * Loads libcurl once per process at run time and uses it to run one streamed GET per call of
 * HttpClient::get, on the calling thread. get parses and checks the URL with libcurl's URL parser,
 * validates each request header, sets up one easy handle on a private multi handle, then drives it
 * with multi_perform and multi_poll while watching a stall deadline and the HttpCancel flag. The
 * header and body callbacks write into a Transfer on get's stack, so the head reaches on_head only
 * once, just before the first body chunk or at the end. HttpCancel::attach installs a wake for the
 * multi handle during the loop, and the Handles and Attachment destructors release everything on
 * every return path, including a rethrown callback exception.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>

// The deprecated protocol mask is the fallback for a libcurl older than 7.85.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>

namespace veldra::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a waiting transfer looks at its stall deadline; a cancel does
// not wait for this, it wakes the poll.
constexpr auto kPollInterval = 200ms;

// The message of every Cancelled error, built only by cancelled_result.
constexpr const char* kCancelledText = "Đã dừng.";

// The libcurl entry points, resolved once from the library loaded at run time.
struct Curl {
    // Each slot stays null until load_curl resolves it; when Loaded::error is empty, every slot
    // but url_strerror is non-null.
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_multi_strerror) multi_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_free) free = nullptr;
    // Newer than the rest (7.80); a plain text stands in without it.
    decltype(&curl_url_strerror) url_strerror = nullptr;
};

// When error is set, the slots may be only partly filled, so callers check error before touching
// curl.
struct Loaded {
    Curl curl;
    std::string error;  // empty when usable
};

// Stores the symbol or null into `slot`, and records only the first missing name, so error names
// the earliest symbol that failed; load_curl ignores the returned flag and reads error instead.
template <class F>
bool resolve(void* library, const char* name, F& slot, std::string& error) {
    slot = reinterpret_cast<F>(::dlsym(library, name));
    if (!slot && error.empty()) error = std::string("missing ") + name;
    return slot != nullptr;
}

// A missing library or any missing required symbol ends the load without calling curl_global_init;
// the error text then comes from dlerror or from resolve.
Loaded load_curl() {
    Loaded loaded;
    // Never closed: handles and global state live until the process ends.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        loaded.error = why ? why : "libcurl.so.4 not found";
        return loaded;
    }
    auto& c = loaded.curl;
    auto& e = loaded.error;
    resolve(library, "curl_global_init", c.global_init, e);
    resolve(library, "curl_easy_init", c.easy_init, e);
    resolve(library, "curl_easy_cleanup", c.easy_cleanup, e);
    resolve(library, "curl_easy_setopt", c.easy_setopt, e);
    resolve(library, "curl_easy_strerror", c.easy_strerror, e);
    resolve(library, "curl_multi_init", c.multi_init, e);
    resolve(library, "curl_multi_cleanup", c.multi_cleanup, e);
    resolve(library, "curl_multi_add_handle", c.multi_add_handle, e);
    resolve(library, "curl_multi_remove_handle", c.multi_remove_handle, e);
    resolve(library, "curl_multi_perform", c.multi_perform, e);
    resolve(library, "curl_multi_poll", c.multi_poll, e);
    resolve(library, "curl_multi_wakeup", c.multi_wakeup, e);
    resolve(library, "curl_multi_info_read", c.multi_info_read, e);
    resolve(library, "curl_multi_strerror", c.multi_strerror, e);
    resolve(library, "curl_slist_append", c.slist_append, e);
    resolve(library, "curl_slist_free_all", c.slist_free_all, e);
    resolve(library, "curl_url", c.url, e);
    resolve(library, "curl_url_cleanup", c.url_cleanup, e);
    resolve(library, "curl_url_set", c.url_set, e);
    resolve(library, "curl_url_get", c.url_get, e);
    resolve(library, "curl_free", c.free, e);
    // Resolved outside resolve so that its absence never sets error; get checks it for null before
    // use.
    c.url_strerror = reinterpret_cast<decltype(c.url_strerror)>(::dlsym(library, "curl_url_strerror"));
    // Reached only when all required symbols exist, so easy_strerror is safe to call on a failed
    // global_init.
    if (!e.empty()) return loaded;
    if (const CURLcode code = c.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        e = std::string("curl_global_init failed: ") + c.easy_strerror(code);
    }
    return loaded;
}

// call_once makes the load happen once, even with several threads calling at the same moment; a
// failed load is cached too, so every later create fails with the same text and nothing is
// retried.
const Loaded& curl_library() {
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = load_curl(); });
    return loaded;
}

HttpError transport(std::string message) { return HttpError{HttpError::Kind::Transport, std::move(message)}; }

HttpResult cancelled_result() {
    return std::unexpected(HttpError{HttpError::Kind::Cancelled, kCancelledText});
}

// Each byte goes through unsigned char before tolower, because passing a negative char is
// undefined; bytes above ASCII pass through unchanged in the C locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// `host` as libcurl's URL parser serialises it: IPv4 normalised to dotted
// form, IPv6 in brackets.
bool is_loopback_host(std::string_view host) {
    const std::string h = lower(host);
    if (h == "localhost") return true;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        std::string inner = h.substr(1, h.size() - 2);
        if (const auto zone = inner.find('%'); zone != std::string::npos) inner.resize(zone);
        in6_addr v6{};
        if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) != 1) return false;
    return (ntohl(v4.s_addr) >> 24) == 127;
}

// Letters, digits and the listed punctuation; anything else, including space, colon and control
// bytes, makes a header name invalid.
bool is_token_char(unsigned char ch) {
    return std::isalnum(ch) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

// A request header line libcurl can send as it is; none that could split
// into a second header or request.
std::optional<std::string> header_line(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return is_token_char(ch); })) {
        return std::nullopt;
    }
    // The explicit length 3 puts the NUL into the set; a plain literal would end at it and let NUL
    // bytes through.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
    // "Name:" alone would remove the header; "Name;" sends it empty.
    if (value.empty()) return std::string(name) + ";";
    return std::string(name) + ": " + std::string(value);
}

// Strips only spaces and tabs, not CR or LF, which the callers have already removed.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The state of one transfer, shared with libcurl's callbacks on the thread
// that runs get().
struct Transfer {
    // References into get's arguments; they stay valid because a Transfer lives only inside get's
    // frame.
    HttpCancel& cancel;
    const std::function<bool(const HttpHead&)>& on_head;
    const std::function<bool(std::string_view)>& on_body;
    HttpHead head;
    // Set once by deliver_head; after that, header lines are ignored and the head is not delivered
    // again.
    bool head_delivered = false;
    // A callback returned false; get then reports Stopped instead of the write error libcurl
    // raises for the refused chunk.
    bool stopped = false;
    // An exception from a user callback, caught inside the C callback so it never unwinds through
    // libcurl, and rethrown by get after multi_perform returns.
    std::exception_ptr error;
    // The stall clock runs from the moment the connection is ready; before
    // that the connect time-out applies.
    bool connected = false;
    // Refreshed by every header, body and connection callback; get fails the transfer once
    // stall_timeout passes after it.
    Clock::time_point last_byte = Clock::now();
};

// A value other than `len` makes libcurl fail the transfer.
std::size_t refuse(std::size_t len) { return len == 0 ? 1 : 0; }

// Marks the head as delivered before calling on_head, so a refusal still prevents a second
// delivery at the end of get.
bool deliver_head(Transfer& t) {
    t.head_delivered = true;
    if (!t.on_head(t.head)) {
        t.stopped = true;
        return false;
    }
    return true;
}

// libcurl passes one header line at a time, with its CRLF. For "HTTP/1.1 200 OK\r\n", from_chars
// reads "200 OK" and stops at the space, so status becomes 200; an unreadable code leaves status
// at 0.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    t.last_byte = Clock::now();
    // A cancel refuses the line, so libcurl aborts at once, and get reports it as Cancelled.
    if (t.cancel.cancelled()) return refuse(len);
    // Trailers after the body are not part of the head the caller saw.
    if (t.head_delivered) return len;
    try {
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim 1xx or a proxy's answer came before.
            t.head = HttpHead{};
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                const auto code = line.substr(space + 1);
                long status = 0;
                std::from_chars(code.data(), code.data() + code.size(), status);
                t.head.status = status;
            }
        } else if (line.empty()) {
            // The end of a header block.
        } else if (line.front() == ' ' || line.front() == '\t') {
            // A folded continuation line is added to the last header's value after one space; one
            // that arrives before any header is dropped.
            if (!t.head.headers.empty()) {
                auto& value = t.head.headers.back().second;
                value += ' ';
                value += trim_ows(line);
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            t.head.headers.emplace_back(std::string(line.substr(0, colon)),
                                        std::string(trim_ows(line.substr(colon + 1))));
        }
    } catch (...) {
        t.error = std::current_exception();
        return refuse(len);
    }
    return len;
}

// The head is delivered on the first body call, after every interim or proxy header block, so
// on_head sees only the final head. A zero-length chunk is accepted without calling on_body.
std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    t.last_byte = Clock::now();
    if (t.cancel.cancelled()) return refuse(len);
    try {
        if (!t.head_delivered && !deliver_head(t)) return refuse(len);
        if (len > 0 && !t.on_body(std::string_view(data, len))) {
            t.stopped = true;
            return refuse(len);
        }
    } catch (...) {
        t.error = std::current_exception();
        return refuse(len);
    }
    return len;
}

// Runs once the connection is set up and before the request goes out; it starts the stall clock,
// and returning OK lets the request proceed.
int on_connection_ready(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.connected = true;
    t.last_byte = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Everything get() allocates, released in the order libcurl needs.
struct Handles {
    const Curl& curl;
    CURLU* url = nullptr;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    bool added = false;

    // The easy handle leaves the multi handle before either is cleaned up; the header list and the
    // CURLU are freed last because the easy handle points to both through its options.
    ~Handles() {
        if (added) curl.multi_remove_handle(multi, easy);
        if (easy) curl.easy_cleanup(easy);
        if (multi) curl.multi_cleanup(multi);
        if (headers) curl.slist_free_all(headers);
        if (url) curl.url_cleanup(url);
    }
};

// Empty on any failure, for example a URL with no host part, and the libcurl string is freed with
// curl_free.
std::string url_part(const Curl& curl, CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl.url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl.free(text);
    return out;
}

// Only 4xx and 5xx codes have phrases; any other code gives an empty string, and http_status_error
// then shows the number alone.
std::string reason_phrase(long status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

}  // namespace

// A linear scan that returns the first match, so a later header with the same name is not
// reachable through this method.
std::optional<std::string> HttpHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

// The lock also orders the wake against detach, so wake never runs once detach has returned and
// the multi handle it captures is gone.
void HttpCancel::cancel() {
    // Set before the wake, so a transfer attaching meanwhile sees the flag.
    cancelled_.store(true);
    std::lock_guard lock(mutex_);
    if (wake_) wake_();
}

// Replaces any earlier wake; only one transfer at a time can be woken through one HttpCancel.
void HttpCancel::attach(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void HttpCancel::detach() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {}

HttpClient::~HttpClient() = default;

// The constructor is private, so the shared_ptr is built from new rather than make_shared; every
// client uses the same loaded library.
Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    const auto& loaded = curl_library();
    if (!loaded.error.empty()) return fail(Error{"libcurl could not be loaded", {loaded.error}});
    return std::shared_ptr<HttpClient>(new HttpClient(options));
}

HttpResult HttpClient::get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::function<bool(const HttpHead&)>& on_head,
                           const std::function<bool(std::string_view chunk)>& on_body, HttpCancel& cancel) {
    // A cancel that came first returns before anything is allocated or parsed.
    if (cancel.cancelled()) return cancelled_result();
    const Curl& curl = curl_library().curl;
    Handles h{curl};

    // The URL is parsed once, checked, and handed to libcurl as parsed, so
    // the host checked is the host connected to.
    h.url = curl.url();
    if (!h.url) return std::unexpected(transport("out of memory"));
    // On an old libcurl without curl_url_strerror, the message is just "invalid URL".
    if (const CURLUcode code = curl.url_set(h.url, CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
        std::string text = "invalid URL";
        if (curl.url_strerror) text += std::string(": ") + curl.url_strerror(code);
        return std::unexpected(transport(std::move(text)));
    }
    const std::string scheme = lower(url_part(curl, h.url, CURLUPART_SCHEME));
    const std::string host = url_part(curl, h.url, CURLUPART_HOST);
    if (scheme != "http" && scheme != "https") {
        return std::unexpected(transport("unsupported URL scheme: " + scheme));
    }
    const bool loopback = is_loopback_host(host);
    if (scheme == "http" && !loopback) {
        return std::unexpected(transport("plain http is only allowed to this computer"));
    }

    // The first invalid header fails the whole request before any connection is made.
    for (const auto& [name, value] : headers) {
        const auto line = header_line(name, value);
        if (!line) return std::unexpected(transport("bad request header: " + name));
        // On null, the old list stays in h.headers, and the Handles destructor frees it.
        curl_slist* next = curl.slist_append(h.headers, line->c_str());
        if (!next) return std::unexpected(transport("out of memory"));
        h.headers = next;
    }

    h.easy = curl.easy_init();
    h.multi = curl.multi_init();
    if (!h.easy || !h.multi) return std::unexpected(transport("libcurl could not start a transfer"));

    Transfer t{cancel, on_head, on_body};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* e = h.easy;
    curl.easy_setopt(e, CURLOPT_CURLU, h.url);
    curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    // Stops libcurl from using signals, for example for DNS time-outs, which a multithreaded
    // process cannot share.
    curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Larger reads mean fewer calls per byte on big downloads.
    curl.easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);
    // Redirects are not followed, so a 3xx status reaches on_head as the final head.
    curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // The string form needs libcurl 7.85; an older library rejects the option, and the deprecated
    // mask sets the same limit.
    if (curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
        curl.easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // A proxy from the environment has no business with this computer's own servers.
    if (loopback) curl.easy_setopt(e, CURLOPT_PROXY, "");
    if (h.headers) curl.easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
    curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl.easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_bytes);
    curl.easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Older libcurl rejects the option; then connected is set at once, and the stall clock starts
    // from the Transfer's construction time.
    if (curl.easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connection_ready) == CURLE_OK) {
        curl.easy_setopt(e, CURLOPT_PREREQDATA, &t);
    } else {
        t.connected = true;  // older libcurl: the stall clock starts now
    }

    if (const CURLMcode code = curl.multi_add_handle(h.multi, e); code != CURLM_OK) {
        return std::unexpected(transport(curl.multi_strerror(code)));
    }
    h.added = true;
    CURLM* multi = h.multi;
    // curl refers to the static Loaded, so only the multi pointer has to stay valid, and
    // Attachment guarantees that.
    cancel.attach([&curl, multi] { curl.multi_wakeup(multi); });
    // Declared after the handles, so no wake reaches the multi handle once it is gone.
    struct Attachment {
        HttpCancel& cancel;
        ~Attachment() { cancel.detach(); }
    } attachment{cancel};

    const auto stall = options_.stall_timeout;
    for (;;) {
        // Checked before each perform, so a cancel that arrives between rounds costs no further
        // network work.
        if (cancel.cancelled()) return cancelled_result();
        int running = 0;
        const CURLMcode code = curl.multi_perform(h.multi, &running);
        // A callback exception leaves get as that exception; the destructors detach the cancel and
        // free the handles.
        if (t.error) std::rethrow_exception(t.error);
        // A cancel during perform makes the callbacks refuse data; this turns libcurl's resulting
        // error into a Cancelled result.
        if (cancel.cancelled()) return cancelled_result();
        if (code != CURLM_OK) return std::unexpected(transport(curl.multi_strerror(code)));
        // Zero running transfers means the one easy handle has finished; its result is read from
        // the message queue below.
        if (running == 0) break;

        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval);
        if (t.connected) {
            const auto now = Clock::now();
            // Example with stall 60000 ms and the last byte at 10 s: at 69.5 s the wait is
            // min(200, 500) = 200 ms; at 69.9 s it is 100 ms; at 70 s the transfer fails. ceil
            // keeps the poll from waking a fraction of a millisecond early.
            const auto deadline = t.last_byte + stall;
            if (now >= deadline) {
                return std::unexpected(
                    transport("transfer timed out: nothing received for " + std::to_string(stall.count()) + " ms"));
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        // The poll returns on socket activity, on its time-out, or at once when HttpCancel::cancel
        // calls multi_wakeup.
        if (const CURLMcode polled = curl.multi_poll(h.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
            polled != CURLM_OK) {
            return std::unexpected(transport(curl.multi_strerror(polled)));
        }
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl.multi_info_read(h.multi, &queued)) {
        // Only the DONE message for this easy handle sets result; with none, result stays
        // CURLE_OK.
        if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;
    }
    // Checked before result, because a refused chunk makes libcurl report a write error that is
    // really a stop.
    if (t.stopped) return HttpOutcome::Stopped;
    if (result != CURLE_OK) {
        std::string text = curl.easy_strerror(result);
        // The error buffer may be empty or repeat the strerror text; it is added only when it
        // gives more detail, with trailing line breaks removed.
        std::string_view detail(error_text);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
        if (!detail.empty() && detail != text) {
            text += ": ";
            text += detail;
        }
        return std::unexpected(transport(std::move(text)));
    }
    // No body: the head is all there is.
    if (!t.head_delivered && !deliver_head(t)) return HttpOutcome::Stopped;
    return HttpOutcome::Completed;
}

// Examples: 404 gives "HTTP status client error (404 Not Found) for url (...)"; 302 has no phrase
// and no class, so it gives "HTTP status error (302) for url (...)".
std::string http_status_error(long status, std::string_view url) {
    const std::string phrase = reason_phrase(status);
    const std::string code = phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + phrase;
    std::string kind = "error";
    if (status >= 400 && status < 500) kind = "client error";
    if (status >= 500 && status < 600) kind = "server error";
    return "HTTP status " + kind + " (" + code + ") for url (" + std::string(url) + ")";
}

}  // namespace veldra::platform
