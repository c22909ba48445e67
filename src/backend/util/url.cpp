/*
 * Parses absolute URL text into a Url's scheme, user info, host, port, path, query and fragment,
 * and href writes those fields back out as text. parse_url trims the input, decodes it into code
 * points and walks them in one pass through a state machine. It keeps a buffer for the scheme,
 * authority, host or port being read and a list of path segments joined at the end. States step
 * back one position so that the next state re-reads the current code point. Hosts go to
 * parse_host, which picks a bracketed IPv6 address, an escaped opaque host for schemes that are
 * not special, or an IDNA domain through libidn2 that becomes an IPv4 address when its last label
 * is numeric.
 */
#include "backend/util/url.hpp"

#include <idn2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "backend/util/text.hpp"

namespace veldra {

namespace {

constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadIdn = "invalid international domain name";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kTooLong = "URLs more than 4 GB are not supported";

// Past the last code point; no code point has this value.
constexpr char32_t kEof = 0xFFFFFFFF;

std::unexpected<Error> fail_with(std::string_view message) { return fail(std::string(message)); }

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only ASCII letters change; any other code point is returned unchanged.
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Expects a hex digit (is_hex): 'F' gives 'f' - 'a' + 10 = 15.
int hex_value(char32_t c) {
    if (is_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>(lower(c) - 'a' + 10);
}

// Writes c as one to four UTF-8 bytes, chosen by its range: U+00E9 gives 0xC0 | 0x03 = C3, then
// 0x80 | 0x29 = A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

// Ill-formed UTF-8 reads as U+FFFD, as a browser's decoder gives it.
std::u32string to_code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
    return out;
}

// Percent-encode sets: which code points a component escapes. Every set
// holds the C0 controls and everything above "~".
using EncodeSet = bool (*)(char32_t);

// The sets grow from this one, which covers controls below 0x20 and every code point above '~',
// DEL included. fragment_set adds space, '"', '<', '>' and '`'; query_set has '#' in place of '`';
// special_query_set adds "'"; path_set adds '?', '`' and braces; userinfo_set further adds '/',
// ':', ';', '=', '@', '[' to '^' and '|'.
bool c0_set(char32_t c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(char32_t c) { return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(char32_t c) { return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(char32_t c) { return query_set(c) || c == '\''; }
bool path_set(char32_t c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(char32_t c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

// Code points outside the set are written as a single byte, which works because every set escapes
// all code points above '~'. Escaped code points become "%XX" for each of their UTF-8 bytes, e.g.
// U+00E9 becomes "%C3%A9" and a space in a path becomes "%20".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    if (!set(c)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
}

// "%XX" becomes the byte; a "%" without two hex digits stays as it is.
std::string percent_decode_lenient(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 < size keeps both digit reads inside the text, so a "%4" at the end is copied
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Domains also refuse the other C0 controls, '%' and DEL, on top of the forbidden host code
// points.
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Ports the scheme implies; -1 for "file", which has none. None for the
// schemes that are not special.
std::optional<int> special_default_port(std::string_view scheme) {
    static constexpr std::array<std::pair<std::string_view, int>, 6> kSpecial = {{
        {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
    }};
    for (const auto& [name, port] : kSpecial) {
        // Callers use has_value to tell whether a scheme is special; "file" maps to -1, which no
        // parsed port can equal.
        if (name == scheme) return port;
    }
    return std::nullopt;
}

// ---- IPv4 ----

// One part of a dotted address: decimal, "0x" hex or "0" octal. Saturates
// far above 2^32 so that a huge part still compares as too big.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    // "0x" alone leaves no digits, and the loop below then returns 0; a lone "0" stays decimal.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_hex(c)) return std::nullopt;
        const auto digit = static_cast<unsigned>(hex_value(c));
        // is_hex admits the character, and the radix then rejects it if it is too big: '8' fails
        // in octal and 'a' fails in decimal.
        if (digit >= radix) return std::nullopt;
        // Capping at 2^40 keeps value * 16 within 64 bits on the next step, and any capped part is
        // still far above the largest valid part, 2^32 - 1.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Whether a host is meant as an IPv4 address: its last label (a trailing
// dot aside) is a number, so "a.1" is a broken address, not a name.
bool ends_in_number(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const auto last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    // A label of digits alone counts immediately; otherwise it counts when it parses as a hex or
    // octal part, such as "0x1f". An empty last label, as in "a..", makes the host a name.
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_digit(c); })) return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        // Splitting keeps empty parts, so "1..2" has an empty middle part, which parse_ipv4_number
        // refuses.
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One trailing dot is allowed, so "1.2.3.4." has four parts.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return fail_with(kBadIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return fail_with(kBadIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        // Every part except the last must fit in one byte.
        if (numbers[i] > 255) return fail_with(kBadIpv4);
    }
    // The last part fills every byte the others left.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail_with(kBadIpv4);
    std::uint64_t address = numbers.back();
    // Part i goes into the byte shifted by 8 * (3 - i), so the leading parts fill the high bytes
    // in order.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) out.push_back('.');
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::u32string_view input) {
    // The address has eight 16-bit pieces. compress records the piece index just after "::", and
    // the pieces read after it are moved to the end below.
    std::array<std::uint32_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : kEof; };

    // A leading ':' must be part of "::"; piece 0 is then left as zero and reading continues at
    // piece 1.
    if (at(i) == ':') {
        if (at(i + 1) != ':') return fail_with(kBadIpv6);
        i += 2;
        compress = ++piece;
    }
    while (at(i) != kEof) {
        // A ninth piece is refused.
        if (piece == 8) return fail_with(kBadIpv6);
        if (at(i) == ':') {
            if (compress) return fail_with(kBadIpv6);
            ++i;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        // A piece has at most four hex digits; a fifth digit leaves i on a hex digit, which the
        // checks below reject.
        while (length < 4 && is_hex(at(i))) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(at(i)));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0 || piece > 6) return fail_with(kBadIpv6);
            i -= length;
            int numbers_seen = 0;
            while (at(i) != kEof) {
                if (numbers_seen > 0) {
                    if (at(i) != '.' || numbers_seen >= 4) return fail_with(kBadIpv6);
                    ++i;
                }
                if (!is_digit(at(i))) return fail_with(kBadIpv6);
                std::optional<std::uint32_t> part;
                while (is_digit(at(i))) {
                    const auto digit = static_cast<std::uint32_t>(at(i) - '0');
                    // part == 0u holds only when part has the value 0, so a digit after a leading
                    // "0" is refused.
                    if (part == 0u) return fail_with(kBadIpv6);  // no leading zeros
                    part = part ? *part * 10 + digit : digit;
                    if (*part > 255) return fail_with(kBadIpv6);
                    ++i;
                }
                // Two numbers make one piece: "1.2" gives 1 * 0x100 + 2 = 0x0102.
                address[piece] = address[piece] * 0x100 + *part;
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail_with(kBadIpv6);
            break;
        }
        if (at(i) == ':') {
            ++i;
            // A single ':' must be followed by more input, so "1:" fails.
            if (at(i) == kEof) return fail_with(kBadIpv6);
        } else if (at(i) != kEof) {
            return fail_with(kBadIpv6);
        }
        address[piece++] = value;
    }
    if (compress) {
        // Pieces read after "::" move to the end. For "1::2", compress is 2 and piece is 3, so one
        // swap moves address[2] into address[7], giving 1:0:0:0:0:0:0:2.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail_with(kBadIpv6);
    }

    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> run_start;
    // run_length starts at 1, so only runs of two or more zero pieces are compressed, and the
    // strict ">" keeps the first of equally long runs.
    std::size_t run_length = 1;
    for (std::size_t k = 0; k < 8;) {
        std::size_t end = k;
        while (end < 8 && address[end] == 0) ++end;
        if (end - k > run_length) {
            run_start = k;
            run_length = end - k;
        }
        k = end == k ? k + 1 : end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t k = 0; k < 8; ++k) {
        if (run_start && k == *run_start) {
            // At the start, "::" is written whole; elsewhere, the piece before it already ended in
            // ':'. For 1:0:0:0:0:0:0:2 this writes "1::2".
            out += k == 0 ? "::" : ":";
            k += run_length - 1;
            continue;
        }
        std::string digits;
        // Pieces are written as lowercase hex without leading zeros; a zero piece prints "0".
        for (std::uint32_t v = address[k];; v >>= 4) {
            digits.insert(digits.begin(), kHex[v & 0xF]);
            if (v < 16) break;
        }
        out += digits;
        if (k != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- Domains ----

bool is_label_separator(char32_t c) { return c == '.' || c == U'\u3002' || c == U'\uFF0E' || c == U'\uFF61'; }

// libidn2's output, freed with its own allocator.
struct IdnFree {
    void operator()(char* p) const { idn2_free(p); }
};
using IdnText = std::unique_ptr<char, IdnFree>;

// UTS #46 non-transitional, without STD3 rules. A-labels are checked by
// is_valid_a_label instead of libidn2's round trip, which also refuses
// labels holding ASCII symbols that are named as forbidden characters later.
std::optional<std::string> idna_to_ascii(const std::string& text) {
    char* out = nullptr;
    // Any libidn2 error gives no result; the flags choose non-transitional processing and skip
    // libidn2's own A-label round trip.
    if (idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP) != IDN2_OK) {
        return std::nullopt;
    }
    // The text is copied into a std::string before IdnText frees libidn2's buffer at the end of
    // the statement.
    return std::string(IdnText(out).get());
}

// An A-label stands for the label it decodes to, which must itself pass and
// encode back to exactly these letters: libidn2 alone lets through A-labels
// no label encodes to ("xn--zca_") and ones hiding code points that IDNA
// maps away.
bool is_valid_a_label(const std::string& label) {
    char* decoded = nullptr;
    // A label that libidn2 cannot decode is refused; from here on, unicode owns the decoded text.
    if (idn2_to_unicode_8z8z(label.c_str(), &decoded, 0) != IDN2_OK) return false;
    const IdnText unicode(decoded);
    // The one bidi rule libidn2 leaves out: a right-to-left label does not
    // mix European and Arabic-Indic digits.
    bool rtl = false, european = false, arabic = false;
    const std::string_view text(unicode.get());
    for (std::size_t i = 0; i < text.size();) {
        const auto direction = u_charDirection(static_cast<UChar32>(next_code_point(text, i)));
        rtl = rtl || direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC;
        european = european || direction == U_EUROPEAN_NUMBER;
        arabic = arabic || direction == U_ARABIC_NUMBER;
    }
    // The digit mix is refused only in a label that also contains right-to-left characters.
    if (rtl && european && arabic) return false;
    // Encoding the decoded text again must give back exactly this label, so labels that no encoder
    // would produce are refused.
    return idna_to_ascii(std::string(text)) == label;
}

// IDNA per label. An ASCII label only needs lower-casing, so libidn2 sees
// just the labels that need it; that also keeps its hyphen and length
// rules, which browsers do not apply, away from plain ASCII names.
Result<std::string> domain_to_ascii(std::string_view domain) {
    // The domain is split into labels on code points, because three of the four label separators
    // are not ASCII.
    std::u32string text = to_code_points(domain);
    // libidn2 reads up to a NUL; U+0001 passes IDNA the same way and is
    // refused below just the same.
    std::ranges::replace(text, U'\0', U'\u0001');
    std::string out;
    for (std::size_t start = 0;;) {
        std::size_t end = start;
        while (end < text.size() && !is_label_separator(text[end])) ++end;
        const std::u32string_view label(text.data() + start, end - start);
        // An ASCII label, including an empty one, is only lower-cased: "Example.COM" becomes
        // "example.com" without calling libidn2.
        if (std::ranges::all_of(label, [](char32_t c) { return c < 0x80; })) {
            for (char32_t c : label) out.push_back(static_cast<char>(lower(c)));
        } else {
            // Each non-ASCII label goes through libidn2 on its own, and any failure reports the
            // domain as an invalid international domain name.
            const auto converted = idna_to_ascii(to_utf8(label));
            if (!converted) return fail_with(kBadIdn);
            out += *converted;
        }
        if (end == text.size()) break;
        // Every separator, including the full-width ones, comes out as '.'.
        out.push_back('.');
        start = end + 1;
    }
    // Empty input yields one empty label, and so an empty result, which is refused.
    if (out.empty()) return fail_with(kBadIdn);
    // Checked before the A-labels: libidn2 cannot decode one holding these,
    // and the character is the fault to name.
    if (std::ranges::any_of(out, [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); })) {
        return fail_with(kBadDomainChar);
    }
    // The condition start <= size also visits the empty label after a trailing dot; end is capped
    // because find gives npos for the last label.
    for (std::size_t start = 0; start <= out.size();) {
        const auto end = std::min(out.find('.', start), out.size());
        const auto label = out.substr(start, end - start);
        // Only labels starting with "xn--" are decoded and checked; other ASCII labels pass
        // through lower-cased.
        if (label.starts_with("xn--") && !is_valid_a_label(label)) return fail_with(kBadIdn);
        start = end + 1;
    }
    return out;
}

// A host for a scheme that is not special: kept as written, escaped.
Result<std::string> parse_opaque_host(std::u32string_view input) {
    // Forbidden code points fail before anything is escaped. '%' is not among them, so escapes in
    // an opaque host stay as written.
    if (std::ranges::any_of(input, is_forbidden_host_code_point)) return fail_with(kBadDomainChar);
    std::string out;
    // c0_set escapes only controls and code points above '~'.
    for (char32_t c : input) percent_encode(out, c, c0_set);
    return out;
}

Result<std::string> parse_host(std::u32string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" also fails here, because its last code point is "[" itself.
        if (input.back() != ']') return fail_with(kBadIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) return parse_opaque_host(input);
    // Special hosts are percent-decoded leniently first, so "%41" reaches IDNA as "A" and comes
    // out as "a".
    auto ascii = domain_to_ascii(percent_decode_lenient(to_utf8(input)));
    if (!ascii) return ascii;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- Paths ----

bool is_windows_drive_letter(std::string_view s) {
    // A drive letter is exactly two characters: a letter followed by ':' or '|', as in "c:" or
    // "C|".
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// Percent-encoded dots count as dots, in either case, so "%2E" is ".".
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

void shorten(std::vector<std::string>& path, std::string_view scheme) {
    // "file:///c:/.." stays on the drive.
    if (scheme == "file" && path.size() == 1 && path[0].size() == 2 && is_alpha(path[0][0]) && path[0][1] == ':') {
        return;
    }
    // Popping an empty path does nothing, so ".." cannot climb above the root.
    if (!path.empty()) path.pop_back();
}

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

}  // namespace

std::string Url::href() const {
    std::string out = scheme + ":";
    // Any host, even the empty one that file URLs get, brings the "//"; user info is written only
    // when one of its parts is non-empty.
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        // port is set only when it differs from the scheme's default port.
        if (port) out += ":" + std::to_string(*port);
    } else if (path.starts_with("//")) {
        // Without the "/." the first empty segment would read back as a host.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view input) {
    // Inputs longer than the uint32_t range fail with kTooLong.
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) return fail_with(kTooLong);

    // Control characters and spaces around the text go; tabs and line breaks
    // go everywhere, as a link wrapped or pasted across lines.
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::u32string in = to_code_points(input.substr(begin, end - begin));
    std::erase_if(in, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });

    Url url;
    State state = State::SchemeStart;
    bool special = false;
    std::u32string buffer;
    std::string segment;  // the path segment being read, already escaped
    std::vector<std::string> path;
    bool opaque_path = false;
    // at_sign_seen and password_token_seen carry over between the '@'-separated chunks of the
    // authority; inside_brackets keeps an IPv6 address's colons from starting the port.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    const auto n = static_cast<std::ptrdiff_t>(in.size());
    // p is signed because states step back with --p so the next state re-reads the current code
    // point. The pass at p == n reads kEof, so every state gets to flush its buffered text.
    for (std::ptrdiff_t p = 0;; ++p) {
        const char32_t c = p < n ? in[static_cast<std::size_t>(p)] : kEof;
        const auto next_is = [&](char32_t x) { return p + 1 < n && in[static_cast<std::size_t>(p + 1)] == x; };
        // A backslash ends the authority only for special schemes.
        const bool ends_authority = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');

        switch (state) {
            case State::SchemeStart:
                // There is no base URL to resolve against, so input that does not start with a
                // letter fails as a relative URL.
                if (!is_alpha(c)) return fail_with(kNoBase);
                buffer.push_back(lower(c));
                state = State::Scheme;
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(lower(c));
                } else if (c == ':') {
                    url.scheme = to_utf8(buffer);
                    buffer.clear();
                    // A scheme is special when it has an entry in the default port table.
                    special = special_default_port(url.scheme).has_value();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (next_is('/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // A scheme that is not special and is not followed by '/', such as
                        // "mailto:x", has an opaque path.
                        opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return fail_with(kNoBase);
                }
                break;

            case State::SpecialAuthoritySlashes:
                // Exactly "//" is consumed here, and anything else is re-read. The next state then
                // skips any run of slashes and backslashes, so "http:example.com" still reaches
                // the authority.
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && next_is('/')) {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // Only the last "@" ends the user info; earlier ones are part of it.
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t u : buffer) {
                        // The first ':' across all chunks splits the username from the password;
                        // any later ':' is escaped into the password.
                        if (u == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username, u, userinfo_set);
                    }
                    buffer.clear();
                } else if (ends_authority) {
                    if (at_sign_seen && buffer.empty()) return fail_with(kEmptyHost);
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::Host:
                // Colons inside brackets belong to an IPv6 address, not to a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail_with(kEmptyHost);
                    auto host = parse_host(buffer, special);
                    if (!host) return fail(std::move(host.error()));
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (ends_authority) {
                    // The delimiter is left for PathStart to read.
                    --p;
                    if (special && buffer.empty()) return fail_with(kEmptyHost);
                    auto host = parse_host(buffer, special);
                    if (!host) return fail(std::move(host.error()));
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer.push_back(c);
                } else if (ends_authority) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t d : buffer) {
                            // Checking after each digit keeps port at or below 655359, so the
                            // uint32_t cannot overflow; leading zeros are accepted.
                            port = port * 10 + (d - '0');
                            if (port > 65535) return fail_with(kBadPort);
                        }
                        if (static_cast<int>(port) != special_default_port(url.scheme)) {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    // Any other code point in the port fails.
                    return fail_with(kBadPort);
                }
                break;

            case State::File:
                // Every file URL gets a host, empty by default, so href writes "//".
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    const std::string text = to_utf8(buffer);
                    // p already points before the delimiter, so Path ends this drive segment at
                    // once, and because path is empty it stores the segment with ':'.
                    if (is_windows_drive_letter(text)) {
                        // "file://c:/x" names a drive, not a host.
                        segment = text;
                        state = State::Path;
                    } else if (text.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) return fail(std::move(host.error()));
                        // "localhost" is stored as an empty host, the same as no host at all.
                        url.host = *host == "localhost" ? "" : std::move(*host);
                        state = State::PathStart;
                    }
                    buffer.clear();
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    // A special path begins with one '/' or backslash, consumed here; any other
                    // code point is re-read as the start of the first segment.
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    // ".." drops the last segment. At the end of input, or before '?' or '#', an
                    // empty segment follows it, so "/a/b/.." gives ["a", ""] and the path "/a/".
                    if (is_double_dot(segment)) {
                        shorten(path, url.scheme);
                        if (!slash) path.emplace_back();
                    } else if (is_single_dot(segment)) {
                        // A "." segment adds nothing, except the empty last segment when it ends
                        // the path.
                        if (!slash) path.emplace_back();
                    } else {
                        // A leading drive in a file path is stored as "c:", whether ':' or '|' was
                        // written.
                        if (url.scheme == "file" && path.empty() && is_windows_drive_letter(segment)) segment[1] = ':';
                        path.push_back(std::move(segment));
                    }
                    segment.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    // The segment is escaped as it is read, which is why the dot checks above also
                    // match "%2e".
                    percent_encode(segment, c, path_set);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    // An opaque path goes straight into url.path and is never split into segments.
                    percent_encode(url.path, c, c0_set);
                }
                break;

            case State::Query:
                if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Special schemes also escape "'" in the query.
                    percent_encode(*url.query, c, special ? special_query_set : query_set);
                }
                break;

            case State::Fragment:
                if (c != kEof) percent_encode(*url.fragment, c, fragment_set);
                break;
        }
        // After the pass that read kEof, a state that stepped back leaves p at n - 1, so the loop
        // reads kEof again in the new state; otherwise the loop stops.
        if (p >= n) break;
    }

    if (!opaque_path) {
        for (const auto& s : path) url.path += "/" + s;
    }
    return url;
}

}  // namespace veldra
