#pragma once
// Small text checks shared by the environment, bridge and parsers.
#include <charconv>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veldra {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none;
// then `bad` is the length of the maximal ill-formed part (at least 1), which
// counts as one replaced character.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad);

bool is_valid_utf8(std::string_view text);

// Bytes as text, each ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The code point at s[i], advancing i past it; an ill-formed part reads as
// U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i);

// The first `limit` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit);

// The Unicode White_Space property (25 code points).
bool is_white_space(char32_t c);

// A Unicode word character ("\w"): letters, marks, decimal digits,
// connector punctuation and joiners.
bool is_word_char(char32_t c);

// Text without Unicode white space at both ends, at the front, at the back.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// `"..."` with non-printable and non-UTF-8 bytes escaped, for messages that
// must show a value exactly.
std::string quoted_bytes(std::string_view text);

// "%XX" escapes decoded (and "+" kept as it is); none when an escape is broken.
std::optional<std::string> percent_decode(std::string_view text);

// A query text as name/value pairs: "&"-separated, "%XX" and "+" decoded,
// the first of repeated names kept; none when a part is not readable UTF-8.
std::optional<std::map<std::string, std::string>> parse_query_pairs(std::string_view query);

// An unsigned decimal: optional leading "+", digits only, no overflow.
template <std::unsigned_integral T>
Result<T> parse_unsigned(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return fail("invalid digit found in string");
    }
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return fail("number too large to fit in target type");
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace veldra
