// The URL reader: any text either fails with one of the reader's own
// messages or gives a URL whose href is printable ASCII, keeps the scheme's
// shape (a special scheme has a host and a "/" path, a default port is never
// kept) and reads back to the same URL, part by part. A link
// check_youtube_url accepts is an https link on one of its hosts.
//
// Input: the URL text.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/util/files.hpp"
#include "backend/util/url.hpp"
#include "fuzz_check.hpp"

using namespace veldra;
using namespace veldra::fuzz;

namespace {

constexpr std::array<std::string_view, 8> kMessages = {
    "empty host",
    "invalid international domain name",
    "invalid port number",
    "invalid IPv4 address",
    "invalid IPv6 address",
    "invalid domain character",
    "relative URL without a base",
    "URLs more than 4 GB are not supported",
};

constexpr std::array<std::string_view, 5> kYoutubeHosts = {
    "youtu.be", "youtube.com", "m.youtube.com", "www.youtube.com", "music.youtube.com",
};

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::string describe(const Url& url) {
    std::string out = "scheme=" + shown(url.scheme) + " user=" + shown(url.username) + " pass=" + shown(url.password);
    out += " host=" + (url.host ? shown(*url.host) : "none");
    out += " port=" + (url.port ? std::to_string(*url.port) : "none");
    out += " path=" + shown(url.path);
    out += " query=" + (url.query ? shown(*url.query) : "none");
    out += " fragment=" + (url.fragment ? shown(*url.fragment) : "none");
    return out;
}

bool same_parts(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
           a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto url = parse_url(text);

    const auto link = check_youtube_url(text);
    if (link) {
        FUZZ_CHECK(url && url->scheme == "https" && url->host && !url->port && url->username.empty() &&
                       url->password.empty() && std::ranges::find(kYoutubeHosts, *url->host) != kYoutubeHosts.end(),
                   shown(text) + " -> " + shown(*link));
        FUZZ_CHECK(*link == url->href(), shown(text) + " -> " + shown(*link));
    }

    if (!url) {
        FUZZ_CHECK(std::ranges::find(kMessages, url.error().message) != kMessages.end(),
                   shown(text) + " -> " + url.error().message);
        return 0;
    }
    const std::string href = url->href();
    const auto detail = shown(text) + " -> " + shown(href) + "\n" + describe(*url);

    FUZZ_CHECK(std::ranges::all_of(href, [](char c) { return c >= 0x20 && c < 0x7F; }), detail);
    // Only an opaque path keeps a space, and a URL with a host has none.
    FUZZ_CHECK(!url->host || href.find(' ') == std::string::npos, detail);
    FUZZ_CHECK(href.starts_with(url->scheme + ":"), detail);
    FUZZ_CHECK(!url->scheme.empty() &&
                   std::ranges::none_of(url->scheme, [](char c) { return c >= 'A' && c <= 'Z'; }),
               detail);
    if (is_special(url->scheme)) {
        FUZZ_CHECK(url->host && url->path.starts_with('/'), detail);
        FUZZ_CHECK(url->scheme == "file" || !url->host->empty(), detail);
    }
    const bool default_port = (url->port == 80 && (url->scheme == "http" || url->scheme == "ws")) ||
                              (url->port == 443 && (url->scheme == "https" || url->scheme == "wss")) ||
                              (url->port == 21 && url->scheme == "ftp");
    FUZZ_CHECK(!default_port, detail);

    const auto again = parse_url(href);
    FUZZ_CHECK(again, detail + "\nre-read: " + (again ? "" : again.error().message));
    FUZZ_CHECK(again->href() == href && same_parts(*again, *url), detail + "\nre-read: " + describe(*again));
    return 0;
}
