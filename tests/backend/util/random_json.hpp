/*
 * Builds random JSON values and random texts for them from one `mt19937_64`, seeded in the
 * constructor. Every draw goes through that engine, so the same seed and the same order of calls
 * give the same output. `value` grows trees out of `scalar`, `number` and `text`. `respell` turns
 * a value back into text through `write`, `write_string` and `space`, and `mutate` damages a text
 * by one edit. `same_json` is the strict comparison used on parsed results.
 */
#pragma once
// Random documents and texts for the tests that hold readers of stored text
// to the parser's answers: values of every kind, the writer's text for them,
// other spellings of the same values, and broken texts.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "backend/util/json.hpp"

namespace veldra::test {

// Same kind and value all the way down: 1 and 1u and 1.0 differ, and so do
// 0.0 and -0.0.
inline bool same_json(const Json& a, const Json& b) {
    // Types are checked first, so each `get_ref` and `get` below reads the kind it asks for, and 1
    // against 1u fails here.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            const auto& x = a.get_ref<const Json::object_t&>();
            const auto& y = b.get_ref<const Json::object_t&>();
            // Members are compared pairwise in iteration order. The size check comes first because
            // three-iterator `std::equal` assumes `y` is at least as long as `x`.
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const auto& l, const auto& r) {
                       return l.first == r.first && same_json(l.second, r.second);
                   });
        }
        case Json::value_t::array: {
            const auto& x = a.get_ref<const Json::array_t&>();
            const auto& y = b.get_ref<const Json::array_t&>();
            // The four-iterator form returns false on arrays of different lengths by itself.
            return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_json);
        }
        case Json::value_t::number_float:
            // Comparing bit patterns also makes a NaN equal to a NaN with the same bits, where
            // `==` would say unequal.
            return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
        default:
            return a == b;
    }
}

class RandomJson {
public:
    // One seed gives one sequence of draws, but only while the calls come in the same order.
    explicit RandomJson(std::uint64_t seed) : rng_(seed) {}

    // Uniform over 0 to n-1, so n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // `below(100)` is 0 to 99, so chance(30) is true for 0 to 29, chance(0) never and chance(100)
    // always.
    bool chance(int percent) { return below(100) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        // The result refers into `items`, so it must be used while that vector lives. `space` uses
        // it within the same expression.
        return items[static_cast<std::size_t>(below(static_cast<int>(items.size())))];
    }

    // Text mixing plain ASCII, what the writer escapes, and 2, 3 and 4 byte UTF-8.
    std::string text(int max_length = 12) {
        static const std::vector<std::string> pieces = {
            "a", "Z", "0", " ", "/", "\"", "\\", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1f",
            "\x7f", "é", "ư", "ễ", "€", "\xEF\xBF\xBF", "😀", "𝄞", "e", "-", ".", "{", "]", ":", ","};
        std::string out;
        // The length counts pieces, not bytes, so multi-byte pieces make the text longer in bytes
        // than `max_length`.
        const int length = below(max_length + 1);
        for (int i = 0; i < length; ++i) out += chance(60) ? std::string(1, static_cast<char>('a' + below(26))) : pick(pieces);
        return out;
    }

    // Numbers of every kind the parser gives: small and extreme integers,
    // doubles from plain decimals to random bit patterns (subnormals, huge,
    // 17 digits), and non-finite values, which the writer writes as null.
    Json number() {
        // Twelve cases. Only the default gives a non-finite value, because case 7 replaces
        // non-finite patterns with 1.5.
        switch (below(12)) {
            case 0: return Json(static_cast<std::uint64_t>(below(1000)));
            // Gives -1 to -1000 and never zero: below gives 0, which becomes -1.
            case 1: return Json(-static_cast<std::int64_t>(below(1000)) - 1);
            case 2: return Json(std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(below(3)));
            case 3: return Json(std::numeric_limits<std::int64_t>::min() + below(3));
            case 4: return Json(below(100000) / 1000.0);
            // Gives 12.5 plus a multiple of 3.217, then subtracts 0.4 half the time.
            case 5: return Json(12.5 + below(60) * 3.217 - 0.4 * below(2));
            // Shifting by 11 leaves 53 bits, which fit a double's significand exactly. That value
            // is then scaled by 2^-100 up to 2^99.
            case 6: return Json(std::ldexp(static_cast<double>(rng_() >> 11), below(200) - 100));
            case 7: {
                double v = std::bit_cast<double>(rng_());
                return Json(std::isfinite(v) ? v : 1.5);
            }
            // Any shift of 12 or more clears the sign and exponent bits, which leaves a subnormal
            // or zero.
            case 8: return Json(std::bit_cast<double>(rng_() >> below(64)));  // subnormal and tiny
            case 9: {
                static const std::vector<double> edges = {0.0, -0.0, 1e15, 1e16, 1e-5, 1e-6, 123456789012345.6,
                                                          0.1 + 0.2, 5e-324, 1.7976931348623157e308, 1e21, 1e-7};
                // Multiplying 0.0 by -1 yields -0.0, so both signed zeros come up.
                return Json(pick(edges) * (chance(50) ? 1 : -1));
            }
            // Up to 1999 times a power of ten from 1e-20 to 1e19.
            case 10: return Json(static_cast<double>(below(2000)) * std::pow(10.0, below(40) - 20));
            default: return Json(std::numeric_limits<double>::infinity());
        }
    }

    Json scalar() {
        switch (below(5)) {
            case 0: return Json(nullptr);
            case 1: return Json(chance(50));
            case 2: return number();
            default: return Json(text());
        }
    }

    Json value(int depth) {
        // At depth zero only scalars come out. Above it, 55% of draws are still scalars, and
        // containers get 0 to 4 children.
        if (depth <= 0 || chance(55)) return scalar();
        if (chance(50)) {
            Json array = Json::array();
            for (int i = below(5); i > 0; --i) array.push_back(value(depth - 1));
            return array;
        }
        Json object = Json::object();
        // A repeated random key overwrites the earlier one, so an object can end up with fewer
        // members than the loop ran.
        for (int i = below(5); i > 0; --i) object[text(4)] = value(depth - 1);
        return object;
    }

    // A number spelled another way, or exactly as the writer does.
    std::string number_spelling(const Json& number) {
        // Integers and non-finite values are always left to the writer.
        if (!number.is_number_float() || !std::isfinite(number.get<double>())) return canonical_json(number);
        const double v = number.get<double>();
        static const char* const formats[] = {"%.17g", "%.15g", "%.16e", "%g", "%.3f", "%E", "%.1f"};
        // The widest output is "%.3f" of about 1.8e308: 309 digits plus ".000" and a sign, which
        // fits in 400.
        char buffer[400];
        std::snprintf(buffer, sizeof buffer, formats[below(7)], v);
        std::string text = buffer;
        // printf spellings that are not JSON numbers ("1e+06" is; "inf" is not).
        if (text.find_first_not_of("0123456789.eE+-") != std::string::npos) return canonical_json(number);
        // Even a spelling that passes the check is swapped for the writer's text 30% of the time.
        if (chance(30)) text = canonical_json(number);
        return text;
    }

    // The value written with random departures from the writer's form:
    // white space, keys in other orders or repeated, escapes the writer
    // would not use, other number spellings. Sometimes none is taken.
    std::string respell(const Json& value, int rate) {
        std::string out;
        // `rate` is a percent. It drives string escapes, key shuffling and number spellings
        // directly. Whitespace uses rate/4 and repeated keys use rate/3, so rate 40 gives 10% and
        // 13%.
        write(out, value, rate);
        return out;
    }

    // One random edit of a text: anything from harmless to invalid.
    std::string mutate(std::string text) {
        static const std::vector<std::string> bytes = {" ",  "\"", "\\", "e",  "E", ".",   "0",    "-",    "+",
                                                       "}",  "]",  ",",  ":",  "u", "/",   "\x1f", "\x80", "\xC3",
                                                       "\xFF", "1", "9", "n", "{", "[",   "\xED\xA0\x80"};
        // Empty text gets one random piece, since `below(0)` would be an invalid range.
        if (text.empty()) return pick(bytes);
        const auto at = static_cast<std::size_t>(below(static_cast<int>(text.size())));
        switch (below(4)) {
            case 0: return text.insert(at, pick(bytes));
            case 1: return text.erase(at, 1);
            case 2: return text.replace(at, 1, pick(bytes));
            // Truncating at position 0 leaves an empty text.
            default: return text.substr(0, at);
        }
    }

    // Draws made through this reference shift every later draw of this object.
    std::mt19937_64& engine() { return rng_; }

private:
    void space(std::string& out, int rate) {
        if (chance(rate)) out += pick(std::vector<std::string>{" ", "\n", "\t", "\r\n", "  "});
    }

    void write_string(std::string& out, const std::string& s, int rate) {
        // A string that is not chosen goes through the writer whole.
        if (!chance(rate)) {
            out += canonical_json(Json(s));
            return;
        }
        out.push_back('"');
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            char buffer[16];
            if (c < 0x80 && chance(20)) {
                std::snprintf(buffer, sizeof buffer, chance(50) ? "\\u%04x" : "\\u%04X", c);
                out += buffer;
            } else if (c == '/' && chance(50)) {
                out += "\\/";
            } else if (c < 0x20 || c == '"' || c == '\\') {
                // Takes the writer's escape for the single character and cuts off the surrounding
                // quotes: first and last byte.
                std::string escaped = canonical_json(Json(std::string(1, static_cast<char>(c))));
                out += escaped.substr(1, escaped.size() - 2);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        out.push_back('"');
    }

    void write(std::string& out, const Json& value, int rate) {
        space(out, rate / 4);
        switch (value.type()) {
            case Json::value_t::object: {
                std::vector<std::pair<std::string, const Json*>> members;
                // Pointers refer into `value`, which outlives `members` for the whole call.
                for (const auto& [key, member] : value.items()) members.emplace_back(key, &member);
                if (chance(rate)) std::shuffle(members.begin(), members.end(), rng_);
                // A repeated key: the parser keeps the last one.
                if (!members.empty() && chance(rate / 3)) members.insert(members.begin(), {members.back().first, nullptr});
                out.push_back('{');
                for (std::size_t i = 0; i < members.size(); ++i) {
                    if (i) out.push_back(',');
                    space(out, rate / 4);
                    write_string(out, members[i].first, rate);
                    space(out, rate / 4);
                    out.push_back(':');
                    // A null pointer marks the inserted copy, written with value 1. The real
                    // member comes later, so the last-wins parse still gives the original value.
                    write(out, members[i].second ? *members[i].second : Json(1), rate);
                }
                out.push_back('}');
                break;
            }
            case Json::value_t::array: {
                out.push_back('[');
                bool first = true;
                // Element order is kept; only white space and the spellings inside change.
                for (const auto& element : value) {
                    if (!first) out.push_back(',');
                    first = false;
                    write(out, element, rate);
                }
                out.push_back(']');
                break;
            }
            case Json::value_t::string:
                write_string(out, value.get_ref<const std::string&>(), rate);
                break;
            case Json::value_t::number_float:
                // Only doubles get other spellings. Integers, booleans and null fall to the writer
                // below.
                out += chance(rate) ? number_spelling(value) : canonical_json(value);
                break;
            default:
                out += canonical_json(value);
        }
        space(out, rate / 4);
    }

    std::mt19937_64 rng_;
};

}  // namespace veldra::test
