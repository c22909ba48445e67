/*
 * utf8_sequence measures one well-formed UTF-8 sequence, or the ill-formed run that counts as one
 * replaced character, and the other checks build on it: lossy_utf8, is_valid_utf8, next_code_point
 * and quoted_bytes step through text with it, and the trimming functions step through
 * next_code_point. White space is matched against a fixed list of code points, while word
 * characters come from ICU properties. percent_decode is strict, and parse_query_pairs uses it on
 * form-encoded queries, accepting only names and values that decode to valid UTF-8. No function
 * keeps state between calls.
 */
#include "backend/util/text.hpp"

#include <algorithm>
#include <cstdio>

#include <unicode/uchar.h>

namespace veldra {

// Only the second byte has a narrowed range (lo to hi); later bytes accept any continuation byte
// from 0x80 to 0xBF. Example: for E0 80 the second byte is below 0xA0, so bad is 1, and the 80 is
// then read as an ill-formed part of its own, giving two replacements.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
        else if (b0 == 0xED) hi = 0x9F;   // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;        // no overlong forms
        else if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
        // Bytes 80 to C1 and F5 to FF cannot start a sequence: they are stray continuation bytes,
        // leads that could only be overlong, or leads past U+10FFFF.
        bad = 1;
        return 0;
    }
    std::size_t k = 1;
    // The loop also stops at the end of s, so a cut-off sequence is ill-formed. bad then counts
    // the lead plus the continuation bytes that fit; for example, E2 82 at the end gives bad 2 and
    // one U+FFFD.
    for (; k < need && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (k == need) return need;
    bad = k;
    return 0;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        if (const auto n = utf8_sequence(bytes, i, bad)) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // bad is at least 1 here, so the loop always moves forward.
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0, bad = 0; i < text.size();) {
        auto n = utf8_sequence(text, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    std::size_t bad = 0;
    // s[i] must exist, because utf8_sequence reads it before any bounds check.
    const std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) {
        i += bad;
        return U'\uFFFD';
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte keeps only its payload bits, and each continuation byte then adds six more: C3
    // A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

bool is_white_space(char32_t c) {
    // Below 0x21, only space and tab through carriage return (0x09 to 0x0D) count; everything from
    // 0x21 to 0x84 is rejected by the next line without checking the longer list.
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_word_char(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(cp)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
            return true;
        default:
            return u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL);
    }
}

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        // next_code_point advances a copy, so i stays at the start of the first code point that is
        // not white space.
        if (!is_white_space(next_code_point(text, next))) break;
        i = next;
    }
    return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) {
    // An ASCII byte is always a code point of its own, so text that ends in
    // one that is not white space has nothing to trim: most lines do.
    if (!text.empty()) {
        const auto last = static_cast<unsigned char>(text.back());
        if (last < 0x80 && !is_white_space(last)) return text;
    }
    // Walk forward so multi-byte white space at the end is found exactly.
    std::size_t end = 0;
    // end moves to just after each code point that is not white space. For "ab" followed by
    // U+3000, end is 2; text made only of white space gives an empty view.
    for (std::size_t i = 0; i < text.size();) {
        const bool space = is_white_space(next_code_point(text, i));
        if (!space) end = i;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

std::optional<std::string> percent_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two characters after "%": for "%4", i + 2 equals the size, so the text
        // is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Example: "%2B" gives 2 * 16 + 11 = 43, a "+". The resulting byte may be anything,
        // including NUL or part of ill-formed UTF-8, so parse_query_pairs checks validity
        // afterwards.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string quoted_bytes(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        std::size_t bad = 0;
        auto n = utf8_sequence(text, 0, bad);
        // Each byte of an ill-formed part is shown on its own as "\xHH", whereas lossy_utf8
        // replaces the whole part once.
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[0]));
            out += buf;
            text.remove_prefix(1);
            continue;
        }
        const char c = text[0];
        if (n == 1 && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else if (n == 1 && static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out + "\"";
}

std::optional<std::map<std::string, std::string>> parse_query_pairs(std::string_view query) {
    std::map<std::string, std::string> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto part = query.substr(0, amp);
        // Without another "&", this part is the last one and the loop ends after it.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty parts, as in "a=1&&b=2" or with a trailing "&", are skipped.
        if (part.empty()) continue;
        const auto eq = part.find('=');
        // Form encoding writes a space as "+" and a plus as "%2B".
        std::string raw_name(part.substr(0, eq));
        // A part without "=" is a name with an empty value: "flag" gives {"flag", ""}.
        std::string raw_value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        // Plus signs become spaces before the escapes are decoded, so "%2B" still yields a literal
        // "+".
        std::ranges::replace(raw_name, '+', ' ');
        std::ranges::replace(raw_value, '+', ' ');
        auto name = percent_decode(raw_name);
        auto value = percent_decode(raw_value);
        if (!name || !value || !is_valid_utf8(*name) || !is_valid_utf8(*value)) return std::nullopt;
        // try_emplace leaves an existing name untouched, so "a=1&a=2" keeps a = "1".
        pairs.try_emplace(std::move(*name), std::move(*value));
    }
    return pairs;
}

std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
        // Each step takes one byte and then the continuation bytes (10xxxxxx) after it: for "é"
        // (C3 A9) with limit 1, the result holds both bytes. A limit of 0 gives an empty string.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

}  // namespace veldra
