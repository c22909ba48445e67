// Percent decoding and query reading: any byte string written as "%XX"
// escapes decodes back to itself, text without "%" is left alone, and
// parse_query_pairs gives what a model of form decoding gives, with every
// name and value valid UTF-8.
//
// Input: a query text (also used as the bytes to encode).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/util/text.hpp"
#include "fuzz_check.hpp"

using namespace veldra;
using namespace veldra::fuzz;

namespace {

std::optional<std::string> model_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        const std::string_view digits = "0123456789abcdef";
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        const auto at = digits.find(lower);
        return at == std::string_view::npos ? -1 : static_cast<int>(at);
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
        } else if (text.size() - i >= 3 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Form decoding: "&" splits pairs (empty ones skipped), the first "=" splits
// name from value, "+" is a space, then escapes; the first of a name wins;
// a broken escape or a part that is not UTF-8 refuses the whole query.
std::optional<std::map<std::string, std::string>> model_query(std::string_view query) {
    std::map<std::string, std::string> pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const auto part = query.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        const auto eq = part.find('=');
        std::string name(part.substr(0, eq));
        std::string value(eq == std::string_view::npos ? "" : part.substr(eq + 1));
        for (auto* s : {&name, &value}) {
            for (char& c : *s) c = c == '+' ? ' ' : c;
        }
        auto n = model_decode(name);
        auto v = model_decode(value);
        if (!n || !v || !is_valid_utf8(*n) || !is_valid_utf8(*v)) return std::nullopt;
        pairs.emplace(std::move(*n), std::move(*v));
    }
    return pairs;
}

std::string describe(const std::optional<std::map<std::string, std::string>>& pairs) {
    if (!pairs) return "none";
    std::string out;
    for (const auto& [name, value] : *pairs) out += shown(name) + "=" + shown(value) + " ";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);

    const auto decoded = percent_decode(text);
    FUZZ_CHECK(decoded == model_decode(text), shown(text) + " -> " + (decoded ? shown(*decoded) : "none"));
    if (text.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == text, shown(text));

    // Upper- and lower-case hex digits both, as clients write either.
    std::string encoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const char* digits = i % 2 ? "0123456789abcdef" : "0123456789ABCDEF";
        encoded += '%';
        encoded += digits[b >> 4];
        encoded += digits[b & 0xF];
    }
    const auto back = percent_decode(encoded);
    FUZZ_CHECK(back == text, shown(encoded) + " -> " + (back ? shown(*back) : "none"));

    const auto pairs = parse_query_pairs(text);
    if (pairs) {
        for (const auto& [name, value] : *pairs) {
            FUZZ_CHECK(is_valid_utf8(name) && is_valid_utf8(value), shown(text) + " -> " + describe(pairs));
        }
    }
    const auto expected = model_query(text);
    FUZZ_CHECK(pairs == expected, shown(text) + " -> " + describe(pairs) + "\nmodel " + describe(expected));
    return 0;
}
