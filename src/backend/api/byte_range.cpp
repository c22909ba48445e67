/*
 * Decides which bytes of a file of `size` bytes a Range header selects. The unit must be "bytes",
 * compared without case after trimming spaces and tabs. A list of ranges is refused, and the spec
 * is split at its first dash, with each side read by digits. Unreadable input of any kind falls
 * back to Whole. Only a zero-length suffix or a start at or past the end gives Unsatisfiable.
 */
#include "backend/api/byte_range.hpp"

#include <limits>

namespace veldra {

namespace {

// Folds only ASCII letters; other bytes are compared as they are.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only; a value too large for 64 bits saturates, which keeps its
// meaning (past any end) instead of turning the header into garbage.
std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // value > (kMax - d) / 10 is exactly the case where value * 10 + d would pass 2^64 - 1, so
        // the value sticks at kMax instead of wrapping.
        value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
    }
    return value;
}

}  // namespace

RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size) {
    const RangeChoice whole{};
    if (!header) return whole;
    const auto eq = header->find('=');
    if (eq == std::string_view::npos || !ascii_iequal(trim_ows(header->substr(0, eq)), "bytes")) return whole;
    const auto spec = trim_ows(header->substr(eq + 1));
    // Any comma, even in a malformed spec, serves the whole file.
    if (spec.find(',') != std::string_view::npos) return whole;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    const auto first_text = spec.substr(0, dash);
    const auto last_text = spec.substr(dash + 1);

    if (first_text.empty()) {
        // Suffix: the last n bytes.
        const auto n = digits(last_text);
        if (!n) return whole;
        // "bytes=-0" asks for no bytes at all.
        if (*n == 0) return {RangeChoice::Unsatisfiable};
        // An empty file has no bytes a 206 could describe.
        if (size == 0) return whole;
        // With size 1000, "-300" gives first 700 and length 300. "-5000" clamps to first 0 and
        // length 1000.
        const auto length = std::min(*n, size);
        return {RangeChoice::Partial, size - length, length};
    }

    const auto first = digits(first_text);
    if (!first) return whole;
    // Without an end, the range runs to the last byte.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto asked = digits(last_text);
        // A reversed range such as "500-100" is treated as unreadable, so the whole file is served
        // rather than refused.
        if (!asked || *asked < *first) return whole;
        last = std::min(*asked, last);
    }
    // Tested after clamping the end. With size 1000, "1000-" is Unsatisfiable, while "200-5000"
    // gives first 200 and length 800. An empty file makes every start unsatisfiable.
    if (*first >= size) return {RangeChoice::Unsatisfiable};
    return {RangeChoice::Partial, *first, last - *first + 1};
}

}  // namespace veldra
