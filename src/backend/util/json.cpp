/*
 * Reads JSON under a nesting limit through nlohmann's SAX interface, and writes the program's
 * canonical form: keys in byte order, no white space, fixed escapes and a fixed number layout.
 * Each reading entry point first tries a faster route whose answer matches the parser's. That
 * route is simdjson for texts up to kFastMostBytes, or the canonical_text readers for text already
 * in the written form. Otherwise run_sax drives one of three handlers that share DepthCheck:
 * DepthLimitedSax builds the whole document, FieldSax builds only chosen top-level members, and
 * ScanSax rewrites each top-level member in canonical form so that append_object can splice new
 * values in without building the rest. Where a fast route refuses a text, the parser decides, so
 * its trimmed message is what callers see.
 */
#include "backend/util/json.hpp"

#include "backend/util/canonical_text.hpp"
#include "backend/util/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <locale.h>
#include <string>
#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include <simdjson.h>

namespace veldra {

namespace {

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...",
// quoting at most a short prefix of the offending literal: a megabyte of
// digits must not come back as a megabyte of message.
std::string strip_exception_prefix(std::string text) {
    // Literals of up to 32 bytes are quoted whole.
    constexpr std::size_t kQuotedMax = 32;
    if (text.starts_with("[json.exception.")) {
        // Everything up to and including the "] " after the exception's tag is removed.
        auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    // "...; last read: '<literal>'[; expected ...]" and "number overflow parsing '<literal>'".
    for (std::string_view marker : {std::string_view("last read: '"), std::string_view("parsing '")}) {
        const auto quote = text.find(marker);
        if (quote == std::string::npos) continue;
        const auto literal = quote + marker.size();
        // The literal ends at "'; " when the message goes on, or at a final quote when it does
        // not.
        auto closing = text.find("'; ", literal);
        if (closing == std::string::npos && text.ends_with('\'')) closing = text.size() - 1;
        if (closing == std::string::npos || closing < literal || closing - literal <= kQuotedMax) continue;
        // Example: a literal of 1000 digits keeps its first 32 and then "...", with the closing
        // quote left in place. The loop below steps back over UTF-8 continuation bytes (10xxxxxx),
        // so the cut falls on the first byte of a sequence.
        std::size_t cut = literal + kQuotedMax;
        // Never split a UTF-8 sequence.
        while (cut > literal && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.replace(cut, closing - cut, "...");
    }
    return text;
}

// Checks nesting depth and keeps the parser's message; stops as soon as the
// nesting goes deeper than allowed, before any tree grows further.
class DepthCheck {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Counts open containers; one past kJsonMaxDepth makes the callback fail, which stops
    // sax_parse at once.
    bool enter() {
        if (++depth_ > kJsonMaxDepth) {
            too_deep_ = true;
            return false;
        }
        return true;
    }
    void leave() { --depth_; }
    int depth() const { return depth_; }

    // Returning false makes sax_parse return false instead of throwing; the message is kept for
    // outcome.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        message_ = strip_exception_prefix(ex.what());
        return false;
    }

    Status outcome(bool parsed) const {
        if (parsed) return {};
        // Depth is tested first, because the parser stops there without reporting a parse error of
        // its own.
        if (too_deep_) return fail("JSON nested too deeply (more than " + std::to_string(kJsonMaxDepth) + " levels)");
        if (!message_.empty()) return fail(message_);
        return fail("parse error");
    }

private:
    int depth_ = 0;
    bool too_deep_ = false;
    std::string message_;
};

// Builds the whole document through nlohmann's own DOM builder.
class DepthLimitedSax : public DepthCheck {
public:

    // false keeps nlohmann's builder from throwing on a parse error, leaving the report to
    // parse_error.
    explicit DepthLimitedSax(Json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }

    // enter() comes first, so a container past the limit is never added to the tree.
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(string_t& k) { return dom_.key(k); }
    bool end_object() {
        leave();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        leave();
        return dom_.end_array();
    }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

// Checks everything but builds only the values of chosen top-level keys.
class FieldSax : public DepthCheck {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    // keys_ copies the views, not the strings, so the caller's keys must outlive the handler.
    FieldSax(Json& out, std::span<const std::string_view> keys) : out_(out), keys_(keys.begin(), keys.end()) {}

    bool null() { return scalar([](Dom& d) { return d.null(); }); }
    bool boolean(bool v) { return scalar([v](Dom& d) { return d.boolean(v); }); }
    bool number_integer(number_integer_t v) { return scalar([v](Dom& d) { return d.number_integer(v); }); }
    bool number_unsigned(number_unsigned_t v) { return scalar([v](Dom& d) { return d.number_unsigned(v); }); }
    bool number_float(number_float_t v, const string_t& s) {
        return scalar([&](Dom& d) { return d.number_float(v, s); });
    }
    bool string(string_t& v) { return scalar([&](Dom& d) { return d.string(v); }); }
    bool binary(binary_t& v) { return scalar([&](Dom& d) { return d.binary(v); }); }

    // Depth 1 here means the root itself is an object; chosen members are looked for only then.
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        if (depth() == 1) top_is_object_ = true;
        return !dom_ || dom_->start_object(n);
    }
    // While a chosen member is being built, its nested keys go to the builder. Otherwise a key at
    // depth 1 is a top-level key, and a chosen one starts a builder writing into out_[k]. A
    // repeated key starts a new builder into the same slot, so its last value wins.
    bool key(string_t& k) {
        if (dom_) return dom_->key(k);
        if (depth() == 1 && top_is_object_ && std::ranges::find(keys_, std::string_view(k)) != keys_.end()) {
            dom_.emplace(out_[k], false);
        }
        return true;
    }
    bool end_object() { return close([](Dom& d) { return d.end_object(); }); }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        return !dom_ || dom_->start_array(n);
    }
    bool end_array() { return close([](Dom& d) { return d.end_array(); }); }

private:
    template <class F>
    bool scalar(F&& f) {
        // Without a builder the value is only checked, not kept.
        if (!dom_) return true;
        bool ok = f(*dom_);
        // At depth 1 the scalar was a whole top-level member value, so its builder is done and
        // dropped.
        if (depth() == 1) dom_.reset();
        return ok;
    }
    template <class F>
    bool close(F&& f) {
        // leave() comes first: depth 1 afterwards means the container just closed was a top-level
        // member's value.
        leave();
        if (!dom_) return true;
        bool ok = f(*dom_);
        if (depth() == 1) dom_.reset();
        return ok;
    }

    Json& out_;
    std::vector<std::string_view> keys_;
    bool top_is_object_ = false;
    std::optional<Dom> dom_;
};

// simdjson refuses every text the parser below refuses, and refuses more:
// integers beyond 64 bits, a byte-order mark, nesting deeper than
// kFastDepth. What it accepts it reads as the parser does, but for the
// integer zero, whose sign (and so the parser's kind of number) it drops.
constexpr std::size_t kFastDepth = 100;
// Larger texts take the other ways: a reader keeps room for the largest
// text it has read, about nine times its size, for as long as its thread.
constexpr std::size_t kFastMostBytes = 256 * 1024;
// The parser starts with room for this much and grows up to kFastMostBytes as texts need.
constexpr std::size_t kFastFirstBytes = 64 * 1024;

// The document as the parser would build it, or false where the reading
// above could differ.
bool same_as_parsed(simdjson::dom::element element, Json& out) {
    using Type = simdjson::dom::element_type;
    // Mirrors how the parser picks kinds: a negative integer becomes number_integer and a
    // non-negative one number_unsigned.
    switch (element.type()) {
        case Type::ARRAY: {
            out = Json::array();
            // Any element that cannot be read the same way fails the whole document.
            for (const auto item : element.get_array().value_unsafe()) {
                Json value;
                if (!same_as_parsed(item, value)) return false;
                out.push_back(std::move(value));
            }
            return true;
        }
        case Type::OBJECT: {
            out = Json::object();
            // A repeated key keeps its last value, as with the parser.
            for (const auto field : element.get_object().value_unsafe()) {
                // out[...] creates the member before filling it, so a repeated key overwrites its
                // earlier value.
                if (!same_as_parsed(field.value, out[std::string(field.key)])) return false;
            }
            return true;
        }
        case Type::INT64: {
            const std::int64_t value = element.get_int64().value_unsafe();
            // Zero gives up: "-0" and "0" both arrive here as 0, but the parser builds the first
            // as number_integer and the second as number_unsigned, so the parser must read it.
            if (value == 0) return false;
            out = value < 0 ? Json(value) : Json(static_cast<std::uint64_t>(value));
            return true;
        }
        case Type::UINT64:
            out = element.get_uint64().value_unsafe();
            return true;
        case Type::DOUBLE:
            out = element.get_double().value_unsafe();
            return true;
        case Type::STRING:
            out = std::string(element.get_string().value_unsafe());
            return true;
        case Type::BOOL:
            out = element.get_bool().value_unsafe();
            return true;
        case Type::NULL_VALUE:
            out = nullptr;
            return true;
    }
    // A type the switch does not name gives up as well.
    return false;
}

// The named top-level members of a text simdjson accepted, or nothing
// where the parser itself must read them.
std::optional<Json> fields_of(simdjson::dom::element root, std::span<const std::string_view> keys) {
    Json fields = Json::object();
    // A root that is no object has no members, so the answer is an empty object, as FieldSax
    // gives.
    if (root.type() != simdjson::dom::element_type::OBJECT) return fields;
    for (const auto field : root.get_object().value_unsafe()) {
        // Unchosen members are not converted at all, so their contents never cause a fallback.
        if (std::ranges::find(keys, field.key) == keys.end()) continue;
        if (!same_as_parsed(field.value, fields[std::string(field.key)])) return std::nullopt;
    }
    return fields;
}

// The named top-level members through simdjson, or nothing where the
// parser itself must decide.
std::optional<Json> fields_by_simdjson(std::string_view text, std::span<const std::string_view> keys) {
    // Larger texts go to the parser, so no thread's reader grows past kFastMostBytes of text.
    if (text.size() > kFastMostBytes) return std::nullopt;
    // One parser per thread, reused by every call on that thread.
    thread_local simdjson::dom::parser parser(kFastMostBytes);
    // Evaluated once per thread; if the allocation failed, this thread never uses this route.
    thread_local const bool depth_set = parser.allocate(kFastFirstBytes, kFastDepth) == simdjson::SUCCESS;
    if (!depth_set) return std::nullopt;
    simdjson::dom::element root;
    // true: the text is copied into a padded buffer, since the caller's text has no padding behind
    // it.
    if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
    return fields_of(root, keys);
}

template <class Sax>
Status run_sax(std::string_view text, Sax& sax) {
    // nlohmann skips a leading byte-order mark on its own; JSON text has none,
    // and read_json_file drops exactly one before calling here.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail("parse error at line 1, column 1: syntax error while parsing value - unexpected byte-order mark");
    }
    // nlohmann ends its input at a NUL byte, and would take what stands before
    // one for the whole text; JSON has none anywhere.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        const auto line_start = text.rfind('\n', nul);
        const auto line = std::ranges::count(text.substr(0, nul), '\n') + 1;
        const auto column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
        return fail("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                    ": syntax error while parsing value - unexpected NUL byte");
    }
    try {
        // The first flag makes text after the value an error; the second leaves comments
        // disallowed.
        const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &sax,
                                        nlohmann::detail::input_format_t::json, true, false);
        return sax.outcome(ok);
    } catch (const std::exception& ex) {
        // Errors thrown rather than reported through the handler get the same trimming.
        return fail(strip_exception_prefix(ex.what()));
    }
}

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    // Bytes written as they are are not copied one at a time; the run from `run` to `i` is
    // appended in one piece when an escape or the end is reached.
    std::size_t run = 0;  // start of the pending run of bytes written as they are
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Printable ASCII other than the quote and the backslash joins the pending run.
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t bad = 0;
            // A non-zero result from utf8_sequence is taken as the length of a sequence kept as
            // written; otherwise the `bad` bytes it reports are replaced by one kReplacement.
            if (auto n = utf8_sequence(s, i, bad)) {
                i += n;
                continue;
            }
            out.append(s.substr(run, i - run));
            out.append(kReplacement);
            i += bad;
            run = i;
            continue;
        }
        out.append(s.substr(run, i - run));
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, sizeof esc);
            }
        }
        ++i;
        run = i;
    }
    out.append(s.substr(run));
    out.push_back('"');
}

template <class Int>
void append_integer(std::string& out, Int v) {
    std::array<char, 24> buf;
    // 24 bytes hold any 64-bit integer with its sign.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), end);
}

// Shortest round-trip digits, laid out by the decimal exponent of the leading
// digit: plain decimals for exponents -5..15, exponent form beyond.
void append_double(std::string& out, double v) {
    // NaN and infinities have no JSON form and are written as null.
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    std::array<char, 40> buf;
    // Scientific form gives the shortest digits that read back to v, with one digit before the
    // point and the exponent after "e".
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));

    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    // digits collects the significant digits without the point: "1.2345e+03" gives "12345" and
    // exponent 3.
    const auto e_pos = text.find('e');
    std::string digits;
    for (char ch : text.substr(0, e_pos)) {
        if (ch != '.') digits.push_back(ch);
    }
    int exp = 0;
    auto exp_text = text.substr(e_pos + 1);
    // from_chars takes no '+', but it reads "-03" as -3.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    const int n = static_cast<int>(digits.size());
    // The value is a whole number, so it is written as its digits, then zeros, then ".0": 1e+02
    // becomes "100.0", and -0.0 becomes "-0.0".
    if (n - 1 <= exp && exp <= 15) {
        out.append(digits);
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out.append(".0");
    } else if (exp >= 0 && exp <= 15) {
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exp + 1));
    } else if (exp >= -5 && exp < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        append_integer(out, exp);
    }
}

// strtod in the "C" locale, whatever locale the process runs in.
double strtod_c(const std::string& text) {
    // Made once and kept for the life of the process.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // strtod_l reads a point as the decimal mark even where the process locale uses a comma.
    return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> short_decimal_value(std::string_view text) {
    // Fifteen digits make an integer below 2^53, and every power of ten up to
    // 10^22 is a double: both exact, so the one rounding of the division is
    // the correctly rounded value that from_chars gives.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Accepts only an optional '-', then digits with at most one point that has a digit on each
    // side, and at most 15 digits in all, leading zeros included.
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    std::uint64_t digits = 0;
    std::size_t count = 0;
    std::size_t point = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
            if (++count > 15) return std::nullopt;
        } else if (c == '.' && point == text.size() && i > 0 && i + 1 < text.size()) {
            point = i;
        } else {
            return std::nullopt;
        }
    }
    // Empty text or "-" alone has no digits.
    if (count == 0) return std::nullopt;
    // Example: "12.50" gives digits 1250 and two decimals, so the value is 1250 / 100 = 12.5. With
    // at most 15 digits and at least one before the point, decimals never exceed 14, which stays
    // inside kPowers.
    const std::size_t decimals = point == text.size() ? 0 : text.size() - point - 1;
    const double value = static_cast<double>(digits) / kPowers[decimals];
    // "-0" gives negative zero.
    return negative ? -value : value;
}

std::optional<double> parse_float_literal(std::string_view text) {
    std::string_view body = text;
    // One leading '+' is allowed, which from_chars alone would refuse; "+-1" is not.
    if (body.starts_with('+')) {
        body.remove_prefix(1);
        if (body.starts_with('-')) return std::nullopt;
    }
    const auto unsigned_part = body.starts_with('-') ? body.substr(1) : body;
    if (unsigned_part.empty()) return std::nullopt;
    // from_chars would also take "nan(chars)"; only the bare word counts.
    const char first = unsigned_part.front();
    // Example: "nan" and "NaN" pass on, while "nan(1)" is refused; words starting with other
    // letters go to from_chars as they are.
    if ((first == 'n' || first == 'N') && unsigned_part.size() != 3) return std::nullopt;

    double value = 0;
    const char* last = body.data() + body.size();
    auto [ptr, ec] = std::from_chars(body.data(), last, value, std::chars_format::general);
    // The whole text must be the number: "1.5x" is refused.
    if (ptr != last) return std::nullopt;
    // from_chars leaves value untouched when the result is out of range, so strtod_c is handed the
    // text without its '+'.
    if (ec == std::errc::result_out_of_range) {
        // The syntax is valid; strtod rounds to infinity or towards zero.
        return strtod_c(std::string(body));
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

namespace {

// Reads an object's text once: each top-level member's value is written back
// in the program's own form, and chosen members are also built as documents.
// It relies on the objects already listing their keys in ascending order (as
// everything this program stores does) and gives up, without a parse error,
// as soon as one does not.
class ScanSax : public DepthCheck {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    // drop and capture are spans over the caller's keys, which must outlive the scan.
    ScanSax(ObjectScan& scan, std::span<const std::string_view> drop, std::span<const std::string_view> capture)
        : scan_(scan), drop_(drop), capture_(capture) {}

    // Set when a key is not strictly above the one before it in the same object, so a repeated key
    // counts too.
    bool out_of_order() const { return out_of_order_; }
    bool top_is_object() const { return top_is_object_; }

    // Each scalar is written when inside a kept member and built when inside a captured one; a
    // value can be both.
    bool null() { return scalar([&] { out_->append("null"); }, [](Dom& d) { return d.null(); }); }
    bool boolean(bool v) {
        return scalar([&] { out_->append(v ? "true" : "false"); }, [v](Dom& d) { return d.boolean(v); });
    }
    bool number_integer(number_integer_t v) {
        return scalar([&] { append_integer(*out_, v); }, [v](Dom& d) { return d.number_integer(v); });
    }
    bool number_unsigned(number_unsigned_t v) {
        return scalar([&] { append_integer(*out_, v); }, [v](Dom& d) { return d.number_unsigned(v); });
    }
    bool number_float(number_float_t v, const string_t& text) {
        return scalar([&] { append_double(*out_, v); }, [&](Dom& d) { return d.number_float(v, text); });
    }
    bool string(string_t& v) {
        return scalar([&] { append_string(*out_, v); }, [&](Dom& d) { return d.string(v); });
    }
    // Binary values are written as null, as append_canonical_json writes them.
    bool binary(binary_t& v) {
        return scalar([&] { out_->append("null"); }, [&](Dom& d) { return d.binary(v); });
    }

    // The top object's own brace is never written, because out_ stays null until a top-level key
    // is seen.
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        if (depth() == 1) top_is_object_ = true;
        if (out_) {
            separate();
            out_->push_back('{');
        }
        // Every container gets a frame, the top object included; the top frame holds the order of
        // the top-level keys.
        frames_.push_back({});
        return !dom_ || dom_->start_object(n);
    }
    bool key(string_t& k) {
        Frame& frame = frames_.back();
        // Byte order: after "a", "b" passes but "a" or "A" fails. Returning false stops the parser
        // here.
        if (frame.any_key && k <= frame.last_key) {
            out_of_order_ = true;
            return false;
        }
        frame.any_key = true;
        frame.last_key = k;
        if (depth() == 1) {
            // Captured values are built into scan_.captured under their key.
            if (std::ranges::find(capture_, std::string_view(k)) != capture_.end()) dom_.emplace(scan_.captured[k], false);
            // A dropped key gets no entry and out_ stays null, so its value is walked and checked
            // but not written; it can still be captured.
            if (std::ranges::find(drop_, std::string_view(k)) == drop_.end()) {
                // out_ points into the member just added and is used only until that member ends,
                // before the next key adds another.
                out_ = &scan_.members.emplace_back(k, std::string()).second;
            }
            return true;
        }
        // Nested keys are rewritten through append_string, so their escapes become the writer's;
        // expect_value tells the value after the colon to add no comma.
        if (out_) {
            separate();
            append_string(*out_, k);
            out_->push_back(':');
            frame.expect_value = true;
        }
        return !dom_ || dom_->key(k);
    }
    bool end_object() {
        return close('}', [](Dom& d) { return d.end_object(); });
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        if (out_) {
            separate();
            out_->push_back('[');
        }
        frames_.push_back({});
        return !dom_ || dom_->start_array(n);
    }
    bool end_array() {
        return close(']', [](Dom& d) { return d.end_array(); });
    }

private:
    struct Frame {
        bool any_key = false;
        std::string last_key;
        bool written_any = false;
        bool expect_value = false;
    };

    // A comma before every element or member of a nested container but the first.
    void separate() {
        // With fewer than two frames the container is the top object, whose members are kept
        // apart, so no comma is written. Example: {"a":[1,2]} writes "[", then "1" with no comma
        // as the first element, then ",2", then "]".
        if (frames_.size() < 2) return;
        Frame& frame = frames_.back();
        if (frame.expect_value) {
            frame.expect_value = false;
            return;
        }
        if (frame.written_any) out_->push_back(',');
        frame.written_any = true;
    }

    // A top-level member ends when the nesting is back at the top object.
    void end_member_if_done() {
        // Back at depth 1, the top-level member's value has ended.
        if (depth() != 1) return;
        out_ = nullptr;
        dom_.reset();
    }

    template <class Write, class Build>
    bool scalar(Write&& write, Build&& build) {
        if (out_) {
            separate();
            write();
        }
        const bool ok = !dom_ || build(*dom_);
        end_member_if_done();
        return ok;
    }

    template <class Build>
    bool close(char bracket, Build&& build) {
        // The frame and the depth are dropped first, so end_member_if_done sees the depth outside
        // the closed container.
        frames_.pop_back();
        leave();
        if (out_) out_->push_back(bracket);
        const bool ok = !dom_ || build(*dom_);
        end_member_if_done();
        return ok;
    }

    ObjectScan& scan_;
    std::span<const std::string_view> drop_;
    std::span<const std::string_view> capture_;
    std::vector<Frame> frames_;
    std::string* out_ = nullptr;
    std::optional<Dom> dom_;
    bool out_of_order_ = false;
    bool top_is_object_ = false;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
    Json root;
    DepthLimitedSax sax(root);
    // Errors, the byte-order mark and NUL refusals included, come from run_sax.
    VD_TRY(run_sax(text, sax));
    return root;
}

struct JsonCheck::Parser {
    simdjson::dom::parser dom{kFastMostBytes};
    // false when simdjson could not allocate; the simdjson route is then skipped.
    bool ready = dom.allocate(kFastFirstBytes, kFastDepth) == simdjson::SUCCESS;
};

JsonCheck::JsonCheck() : parser_(std::make_unique<Parser>()) {}
JsonCheck::~JsonCheck() = default;

// Callers of check_padded promise kPadding readable bytes after the text, which covers what
// simdjson reads past the end.
static_assert(JsonCheck::kPadding >= simdjson::SIMDJSON_PADDING);

Status JsonCheck::check(std::string_view text) { return check(text, false); }
Status JsonCheck::check_padded(std::string_view text) { return check(text, true); }

// The simdjson route applies only to texts up to kFastMostBytes. A shorter text that simdjson
// refuses goes straight to the parser, which may still accept it (an integer beyond 64 bits,
// deeper nesting) or gives its own message.
Status JsonCheck::check(std::string_view text, bool padded) {
    // What simdjson accepts, and text in the writer's form, the parser
    // accepts too; the rest is left to the parser, whose message it is.
    if (text.size() <= kFastMostBytes && parser_->ready) {
        simdjson::dom::element root;
        // !padded: simdjson copies into a padded buffer unless the caller promised padding.
        if (parser_->dom.parse(text.data(), text.size(), !padded).get(root) == simdjson::SUCCESS) return {};
    } else if (is_canonical_json(text)) {
        return {};
    }
    auto parsed = parse_json(text);
    if (!parsed) return fail(std::move(parsed.error()));
    return {};
}

namespace {

// The named top-level members as the parser reads them, or its error.
Result<Json> fields_by_parser(std::string_view text, std::span<const std::string_view> keys) {
    Json fields = Json::object();
    // Text in the writer's form is proven valid by its own check, and its
    // members are read where they stand.
    if (const auto members = canonical_object_members(text)) {
        // Keys in canonical text are strictly ascending, so each chosen key is found at most once;
        // key_of gives the key unescaped, and canonical_value builds the value.
        for (const auto& member : *members) {
            if (std::ranges::any_of(keys, [&](std::string_view key) { return compare_key(member, key) == 0; })) {
                fields[key_of(member)] = canonical_value(member.value);
            }
        }
        return fields;
    }
    // Other text is checked whole by FieldSax, which builds only the chosen members.
    FieldSax sax(fields, keys);
    VD_TRY(run_sax(text, sax));
    return fields;
}

}  // namespace

Result<Json> JsonCheck::fields(std::string_view text, std::span<const std::string_view> keys) {
    if (text.size() <= kFastMostBytes && parser_->ready) {
        simdjson::dom::element root;
        // true: the text is copied into a padded buffer, as it has none of its own.
        if (parser_->dom.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) {
            if (auto taken = fields_of(root, keys)) return std::move(*taken);
            // Accepted, with a member only the parser reads as it builds it.
            return fields_by_parser(text, keys);
        }
    }
    // Texts too large, or refused by simdjson.
    auto fields = fields_by_parser(text, keys);
    if (fields) return fields;
    // A refused text: parse_json's message, as check() gives it.
    auto parsed = parse_json(text);
    // Parsed again only to give the message check() would give for this text.
    if (!parsed) return fail(std::move(parsed.error()));
    return fields;
}

Result<Json> parse_json_fields(std::string_view text, std::initializer_list<std::string_view> keys) {
    return parse_json_fields(text, std::span<const std::string_view>(keys.begin(), keys.size()));
}

Result<Json> parse_json_fields(std::string_view text, std::span<const std::string_view> keys) {
    // The fast route uses the thread's own parser, not a JsonCheck's; any refusal there is settled
    // by fields_by_parser.
    if (auto fast = fields_by_simdjson(text, keys)) return std::move(*fast);
    return fields_by_parser(text, keys);
}

Result<std::optional<std::string>> top_level_string(std::string& text, std::string_view key) {
    // Padding is reserved so the on-demand parser can read past the text in place; only the
    // capacity changes, never the text.
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    thread_local simdjson::ondemand::parser parser;
    std::optional<std::string> found;
    const auto walked = [&]() -> bool {
        simdjson::ondemand::document doc;
        simdjson::ondemand::object object;
        // The text's capacity is passed as the readable extent, which covers the reserved padding.
        if (parser.iterate(simdjson::padded_string_view(text.data(), text.size(), text.capacity())).get(doc) ||
            doc.get_object().get(object)) {
            return false;
        }
        // Every member is looked at: of repeated keys the last one counts.
        for (auto field : object) {
            std::string_view name;
            if (field.unescaped_key().get(name)) return false;
            if (name != key) continue;
            simdjson::ondemand::json_type type;
            if (field.value().type().get(type)) return false;
            // A non-string value clears an earlier string, so {"k":"a","k":1} gives none.
            if (type != simdjson::ondemand::json_type::string) {
                found.reset();
                continue;
            }
            std::string_view value;
            if (field.value().get_string().get(value)) return false;
            found = std::string(value);
        }
        // Nothing may follow the object.
        return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
    }();
    // Any failure in the walk, text after the object included, goes to parse_json_fields, which
    // gives the parser's error for invalid text and reads the value otherwise.
    if (walked) return found;
    auto fields = parse_json_fields(text, {key});
    if (!fields) return fail(std::move(fields.error()));
    const auto member = fields->find(key);
    // An absent or non-string member gives none, not an error.
    if (member == fields->end() || !member->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(member->get<std::string>());
}

Result<std::optional<ObjectScan>> scan_object(std::string_view text, std::span<const std::string_view> drop,
                                              std::span<const std::string_view> capture) {
    ObjectScan scan;
    ScanSax sax(scan, drop, capture);
    Status parsed = run_sax(text, sax);
    // An out-of-order key stops the parse, so it is tested before the failure: such text gives
    // none even when it is also invalid further on. Valid text whose root is not an object gives
    // none as well.
    if (sax.out_of_order() || (parsed && !sax.top_is_object())) return std::optional<ObjectScan>();
    // Otherwise a failure is the parser's error.
    if (!parsed) return fail(std::move(parsed.error()));
    return std::optional<ObjectScan>(std::move(scan));
}

// Merges, in one pass, two key lists already in byte order: scan.members from ScanSax, and the
// keys of `set` from its map.
void append_object(std::string& out, const ObjectScan& scan, const Json& set) {
    out.push_back('{');
    bool first = true;
    const auto member = [&](std::string_view key) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
    };
    auto next_set = set.begin();
    for (const auto& [key, value] : scan.members) {
        // Keys of `set` below the current scanned key are written first.
        for (; next_set != set.end() && next_set.key() < key; ++next_set) {
            member(next_set.key());
            append_canonical_json(out, next_set.value());
        }
        // A scanned key that `set` also has is skipped; its new value comes out in order through
        // the loops. Example: members a and c with set {b:1, c:2} give a, then b:1 before c, then
        // c:2 from the final loop.
        if (set.contains(key)) continue;
        member(key);
        out.append(value);
    }
    // Keys of `set` above every scanned key come last.
    for (; next_set != set.end(); ++next_set) {
        member(next_set.key());
        append_canonical_json(out, next_set.value());
    }
    out.push_back('}');
}

void append_canonical_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            // std::map<std::string> keeps keys in byte order already.
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, key);
                out.push_back(':');
                append_canonical_json(out, member);
            }
            out.push_back('}');
            break;
        }
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_ref<const Json::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_canonical_json(out, element);
            }
            out.push_back(']');
            break;
        }
        case Json::value_t::string:
            append_string(out, value.get_ref<const Json::string_t&>());
            break;
        case Json::value_t::boolean:
            out.append(value.get<bool>() ? "true" : "false");
            break;
        case Json::value_t::number_integer:
            append_integer(out, value.get<Json::number_integer_t>());
            break;
        case Json::value_t::number_unsigned:
            append_integer(out, value.get<Json::number_unsigned_t>());
            break;
        case Json::value_t::number_float:
            append_double(out, value.get<Json::number_float_t>());
            break;
        case Json::value_t::null:
        // Binary and discarded values have no text form and are written as null.
        case Json::value_t::binary:
        case Json::value_t::discarded:
            out.append("null");
            break;
    }
}

std::string canonical_json(const Json& value) {
    std::string out;
    append_canonical_json(out, value);
    return out;
}

bool json_equal(const Json& a, const Json& b) {
    using T = Json::value_t;
    const T ta = a.type();
    const T tb = b.type();
    // An integer and an unsigned compare by value: 5 equals 5u, and a negative number never equals
    // an unsigned one.
    if (ta == T::number_integer && tb == T::number_unsigned) {
        const auto i = a.get<Json::number_integer_t>();
        return i >= 0 && static_cast<Json::number_unsigned_t>(i) == b.get<Json::number_unsigned_t>();
    }
    if (ta == T::number_unsigned && tb == T::number_integer) return json_equal(b, a);
    // Any other mismatch of kinds is unequal, so 1 and 1.0 differ.
    if (ta != tb) return false;

    switch (ta) {
        case T::object: {
            // A key missing on one side equals null on the other.
            const auto& oa = a.get_ref<const Json::object_t&>();
            const auto& ob = b.get_ref<const Json::object_t&>();
            static const Json null_value;
            const auto matches = [](const Json::object_t& from, const Json::object_t& other) {
                for (const auto& [key, value] : from) {
                    auto it = other.find(key);
                    if (!json_equal(value, it == other.end() ? null_value : it->second)) return false;
                }
                return true;
            };
            // Checked both ways, so a key present on either side is compared: {"a":null} equals
            // {}, while {"a":0} does not.
            return matches(oa, ob) && matches(ob, oa);
        }
        case T::array: {
            const auto& xa = a.get_ref<const Json::array_t&>();
            const auto& xb = b.get_ref<const Json::array_t&>();
            // Arrays compare element by element in order.
            if (xa.size() != xb.size()) return false;
            for (std::size_t i = 0; i < xa.size(); ++i) {
                if (!json_equal(xa[i], xb[i])) return false;
            }
            return true;
        }
        default:
            // Same scalar kind: nlohmann compares these by value.
            return a == b;
    }
}

void merge_json_object(Json& target, const Json& source) {
    if (!target.is_object() || !source.is_object()) return;
    // Shallow: each source member replaces the target's whole member, nested objects included; a
    // non-object on either side leaves target unchanged.
    for (const auto& [key, member] : source.items()) target[key] = member;
}

double json_number(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return static_cast<double>(value.get<Json::number_integer_t>());
        case Json::value_t::number_unsigned:
            // A value beyond 2^53 is rounded to the nearest double.
            return static_cast<double>(value.get<Json::number_unsigned_t>());
        case Json::value_t::number_float:
            return value.get<Json::number_float_t>();
        case Json::value_t::string:
            // A string counts through parse_float_literal, and text that is no number gives 0, as
            // does any other kind.
            return parse_float_literal(value.get_ref<const Json::string_t&>()).value_or(0);
        default:
            return 0;
    }
}

std::string text_or_empty(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    // A missing or non-string member gives the empty string.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Follows the keys one by one; a non-object or a missing key anywhere gives a reference to a
// static null, and an empty path gives value itself.
const Json& json_at(const Json& value, std::initializer_list<std::string_view> path) {
    static const Json null;
    const Json* at = &value;
    for (std::string_view key : path) {
        if (!at->is_object()) return null;
        auto it = at->find(key);
        if (it == at->end()) return null;
        at = &*it;
    }
    return *at;
}

}  // namespace veldra
