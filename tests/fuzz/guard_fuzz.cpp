// The request guard against a model of its rules written apart from it:
// - Host (its first field) must be "127.0.0.1" or "127.0.0.1:" and digits;
// - an Origin (its first field) must be "http://" and that host;
// - a field counts only when its value is visible ASCII and tabs, so an
//   unreadable Host is no host and an unreadable Origin no origin;
// - GET and HEAD pass, anything else needs "x-ra-vo: 1" (its first field).
//
// Input, one line per item: "m<method>", "h<host>", "H<host>" (field named
// "HOST"), "o<origin>", "t<token>" (field "x-ra-vo"), "T<token>" (field
// "X-Ra-Vo"), "x<name>:<value>" for any other field. Or "raw" on the first
// line and then a request as it comes over the wire, read by Beast's parser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "backend/api/router.hpp"
#include "fuzz_check.hpp"

using namespace veldra;
using namespace veldra::fuzz;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string_view> first_field(const RequestHeader& header, std::string_view name) {
    for (const auto& f : header) {
        if (same_name(f.name_string(), name)) return f.value();
    }
    return std::nullopt;
}

bool visible(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

bool model_allows(const RequestHeader& header) {
    std::string_view host;
    if (auto h = first_field(header, "host"); h && visible(*h)) host = *h;
    const std::string_view local = "127.0.0.1";
    bool host_ok = host == local;
    if (!host_ok && host.size() > local.size() + 1 && host.substr(0, local.size() + 1) == "127.0.0.1:") {
        host_ok = true;
        for (char c : host.substr(local.size() + 1)) host_ok = host_ok && c >= '0' && c <= '9';
    }
    if (!host_ok) return false;
    if (auto origin = first_field(header, "origin"); origin && visible(*origin)) {
        if (*origin != "http://" + std::string(host)) return false;
    }
    const std::string_view method = header.method_string();
    if (method == "GET" || method == "HEAD") return true;
    return first_field(header, "x-ra-vo") == std::optional<std::string_view>("1");
}

std::string describe(const RequestHeader& header) {
    std::string out = "method " + shown(header.method_string()) + "\n";
    for (const auto& f : header) out += "  " + shown(f.name_string()) + ": " + shown(f.value()) + "\n";
    return out;
}

void check(const RequestHeader& header) {
    const bool allowed = request_allowed(header);
    FUZZ_CHECK(allowed == model_allows(header),
               std::string(allowed ? "allowed" : "refused") + " against the model\n" + describe(header));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = as_text(data, size);
    if (input.starts_with("raw\n")) {
        input.remove_prefix(4);
        http::request_parser<http::empty_body> parser;
        parser.eager(false);
        beast::error_code ec;
        while (!input.empty() && !parser.is_header_done()) {
            const auto used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
            input.remove_prefix(used);
            if (ec || used == 0) break;
        }
        if (parser.is_header_done()) check(parser.get().base());
        return 0;
    }

    RequestHeader header;
    // Beast keeps a field in at most 64 KiB; longer ones are no request.
    if (input.size() > 60'000) return 0;
    while (!input.empty()) {
        const std::string_view line = take_line(input);
        if (line.empty()) continue;
        const std::string_view value = line.substr(1);
        switch (line[0]) {
            case 'm': header.method_string(value); break;
            case 'h': header.insert(http::field::host, value); break;
            case 'H': header.insert("HOST", value); break;
            case 'o': header.insert(http::field::origin, value); break;
            case 't': header.insert("x-ra-vo", value); break;
            case 'T': header.insert("X-Ra-Vo", value); break;
            case 'x': {
                // An owned copy: Beast 1.81's iequals reads one byte past the
                // names it compares, harmless in its own storage but not at
                // the end of the fuzz input.
                const auto colon = value.find(':');
                const std::string name(value.substr(0, colon));
                header.insert(name, colon == std::string_view::npos ? "" : value.substr(colon + 1));
                break;
            }
            default: break;
        }
    }
    check(header);
    return 0;
}
