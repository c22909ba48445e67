#pragma once
// A reader for absolute URLs as people type them, following the WHATWG URL
// Standard: special schemes, IDNA hosts, IPv4 and IPv6 hosts, ports and
// percent-encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veldra {

// Parts are kept escaped, as href shows them; hosts are ASCII.
struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised: domain, IPv4 dotted, or "[v6]"
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;  // serialised path ("/a/b", or the opaque path)
    std::optional<std::string> query;  // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The standard's serialisation (what a browser shows as href).
    std::string href() const;
};

// Parses `input` with no base URL. The failure is one of the reader's short
// English texts: "empty host", "invalid international domain name",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base",
// "URLs more than 4 GB are not supported".
Result<Url> parse_url(std::string_view input);

}  // namespace veldra
