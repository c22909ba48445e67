/*
 * Checks that typed text is an https link to one of five YouTube host names, with no user info and
 * no port, and returns its normalised href.
 */
#include <algorithm>
#include <array>

#include "backend/util/files.hpp"
#include "backend/util/url.hpp"

namespace veldra {

Result<std::string> check_youtube_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return fail(std::move(url.error()));
    // Exact names only: "youtube.com.evil.com" or "evilyoutube.com" must not pass.
    static constexpr std::array<std::string_view, 5> kHosts = {
        "youtu.be", "youtube.com", "m.youtube.com", "www.youtube.com", "music.youtube.com",
    };
    // Port is unset for the scheme's default too, so an explicit ":443" still passes.
    const bool youtube = url->scheme == "https" && url->host && std::ranges::find(kHosts, *url->host) != kHosts.end() &&
                         url->username.empty() && url->password.empty() && !url->port;
    if (!youtube) return fail("Nhập link YouTube hợp lệ.");
    return url->href();
}

}  // namespace veldra
