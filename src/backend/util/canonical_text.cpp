/*
 * Checks that text is canonical JSON, meaning exactly what the writer would emit: strictly
 * ascending keys, minimal escapes, no whitespace, in-range integers and shortest floats. It also
 * walks text already proven canonical without checking it again. Checker descends byte by byte and
 * can treat the container values of listed top-level keys differently: it only bracket-walks them
 * with a 64-byte bitmask scanner, chosen once per process, and records their spans so UTF-8 is
 * validated around them. Checker can also record chosen fields of the elements of one named array
 * into ElementFields. The walkers below Checker do no bounds or syntax checks, so they rely on
 * text that a check accepted.
 */
#include "backend/util/canonical_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>

#include <simdjson.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veldra {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Used for the leading digit of a multi-digit integer or of an exponent, where the writer never
// puts a zero.
bool is_digit19(char c) { return c >= '1' && c <= '9'; }

// Byte order of short texts such as keys, which mostly differ early: a call
// to memcmp for each would cost more than the comparison.
bool bytes_less(std::string_view a, std::string_view b) {
    // Compares as unsigned bytes, so UTF-8 bytes 0x80 and above sort after ASCII. On a shared
    // prefix the shorter text is less, e.g. "ab" before "abc".
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

// A written key with the quotes around it in the text it stands in.
std::string_view quoted(std::string_view key) { return std::string_view(key.data() - 1, key.size() + 2); }

// The first quote, backslash or control byte at or after `p`, or `end`.
const char* next_special(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // min(byte, 0x1F) equals the byte exactly when the byte is at most 0x1F unsigned. This
        // catches controls 0x00 to 0x1F, for which SSE2 has no unsigned compare.
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmpeq_epi8(_mm_min_epu8(bytes, control_max), bytes));
        // The lowest set mask bit is the first hit in memory order, e.g. mask 0b1000 gives p + 3.
        if (const int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    // Handles the last fewer than 16 bytes, or every byte when SSE2 is absent.
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
    }
    return end;
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Where the bytes that matter to the walk stand in 64 bytes: bit i of each
// mask for byte i.
struct BlockMasks {
    std::uint64_t backslash = 0;
    std::uint64_t quote = 0;
    std::uint64_t open = 0;   // [ and {
    std::uint64_t close = 0;  // ] and }
};

// Reads exactly 64 bytes at p; walk_blocks pads a short last block so this always holds.
BlockMasks block_masks(const unsigned char* p) {
    BlockMasks m;
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i quote = _mm_set1_epi8('"');
    // [ ] and { } differ from each other by 0x20 alone: one compare each
    // after setting that bit.
    const __m128i fold = _mm_set1_epi8(0x20);
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    // Four 16-byte loads cover the block. Each movemask gives 16 bits, shifted into bits 16*i to
    // 16*i+15.
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i folded = _mm_or_si128(bytes, fold);
        const auto bits = [&](__m128i hits) {
            return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hits))) << (16 * i);
        };
        m.backslash |= bits(_mm_cmpeq_epi8(bytes, backslash));
        m.quote |= bits(_mm_cmpeq_epi8(bytes, quote));
        m.open |= bits(_mm_cmpeq_epi8(folded, open));
        m.close |= bits(_mm_cmpeq_epi8(folded, close));
    }
#else
    for (int i = 0; i < 64; ++i) {
        const std::uint64_t bit = 1ull << i;
        const unsigned char c = p[i];
        if (c == '\\') m.backslash |= bit;
        if (c == '"') m.quote |= bit;
        if ((c | 0x20) == '{') m.open |= bit;
        if ((c | 0x20) == '}') m.close |= bit;
    }
#endif
    return m;
}

// Bit i set where an odd number of bits at or below i are set.
std::uint64_t prefix_xor(std::uint64_t x) {
    // Six doubling shift-xor steps give each bit the parity of all bits below it. E.g. quotes at
    // bits 2 and 5 give bits 2, 3 and 4: the opening quote up to, but not including, the closing
    // one.
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The end of the array or object that starts at p, found 64 bytes at a time
// from where its quotes and brackets stand, without checking anything else;
// null when it does not close before `end`. Any bytes may follow p.
// Masks(bytes) finds the bytes that matter in 64 of them; Xor is prefix_xor.
template <BlockMasks (*Masks)(const unsigned char*), std::uint64_t (*Xor)(std::uint64_t)>
[[gnu::always_inline]] inline const char* walk_blocks(const char* p, const char* end) {
    // Bits at odd positions separate backslash runs of odd length from even ones by where each run
    // ends.
    constexpr std::uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAull;
    std::uint64_t escaped_carry = 0;   // the block's first byte is escaped
    std::uint64_t in_string_carry = 0;  // all ones when a string runs on
    std::int64_t depth = 0;
    // Scratch copy for a short final block, so Masks can always read 64 bytes.
    unsigned char tail[64];
    for (const char* block = p; block < end; block += 64) {
        const auto left = static_cast<std::size_t>(end - block);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(block);
        std::uint64_t valid = ~0ull;
        if (left < 64) {
            // Spaces stand for nothing after the end.
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, block, left);
            bytes = tail;
            // valid keeps brackets that fall in the padding from being counted. left is 1 to 63
            // here, so the shift is defined.
            valid = (1ull << left) - 1;
        }
        // Backslashes escape the byte after them, in runs: only an odd run
        // escapes its follower.
        const BlockMasks masks = Masks(bytes);
        const std::uint64_t backslash = masks.backslash;
        // Run starts: a backslash escaped from the previous block does not begin a run.
        const std::uint64_t potential = backslash & ~escaped_carry;
        // The subtraction carries through each run so the odd-bit xor marks the byte after odd
        // runs. E.g. one backslash at byte 0 gives codes 0b11, and escaped 0b10 (byte 1).
        // Backslashes at bytes 0 and 1 also give escaped 0b10: only the second backslash, and byte
        // 2 stays live.
        const std::uint64_t codes = (((potential << 1) | kOddBits) - potential) ^ kOddBits;
        const std::uint64_t escaped = codes ^ (backslash | escaped_carry);
        // A backslash at bit 63 that starts an escape makes the next block's byte 0 escaped.
        escaped_carry = (codes & backslash) >> 63;
        const std::uint64_t quotes = masks.quote & ~escaped;
        // The prefix xor of live quotes marks string interiors. The carry inverts the whole block
        // when a string opened in an earlier block.
        const std::uint64_t in_string = Xor(quotes) ^ in_string_carry;
        // An arithmetic shift of bit 63 gives all ones when the block ends inside a string, else
        // zero.
        in_string_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
        // Only real bytes, outside strings and not escaped, count as brackets.
        const std::uint64_t counted = ~in_string & ~escaped & valid;
        const std::uint64_t opens = masks.open & counted;
        const std::uint64_t closes = masks.close & counted;
        // With fewer closes than the open depth, the container cannot end in this block, so only
        // the counts change. E.g. depth 3 with 2 closes continues; depth 2 with 2 closes goes
        // bracket by bracket.
        if (static_cast<std::int64_t>(std::popcount(closes)) < depth) {
            depth += std::popcount(opens) - std::popcount(closes);
            continue;
        }
        // The container may close here: bracket by bracket.
        for (std::uint64_t marks = opens | closes; marks; marks &= marks - 1) {
            const int at = std::countr_zero(marks);
            if ((opens >> at) & 1) {
                ++depth;
            } else if (--depth == 0) {
                // The bracket at p raised depth to 1; depth returns to 0 at its match, and the
                // result points just past it.
                return block + at + 1;
            }
        }
    }
    return nullptr;
}

// Uses SSE2 or the scalar loop, whichever was compiled in.
const char* skip_blocks_baseline(const char* p, const char* end) { return walk_blocks<block_masks, prefix_xor>(p, end); }

#if defined(__x86_64__)
// The same with AVX-512, on the machines that have it: one load and four
// compares a block. Picked when first used.
#define VD_WIDE_TARGET __attribute__((target("avx512bw,avx512f,avx2,pclmul,popcnt,bmi,bmi2")))

// A carry-less multiply by all ones sets each low product bit to the xor of x's bits at or below
// it, the same result as prefix_xor.
VD_WIDE_TARGET std::uint64_t prefix_xor_wide(std::uint64_t x) {
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// Each 64-byte compare yields the whole mask directly, one bit per byte.
VD_WIDE_TARGET BlockMasks block_masks_wide(const unsigned char* p) {
    const __m512i bytes = _mm512_loadu_si512(p);
    const __m512i folded = _mm512_or_si512(bytes, _mm512_set1_epi8(0x20));
    BlockMasks m;
    m.backslash = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\'));
    m.quote = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('"'));
    m.open = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{'));
    m.close = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}'));
    return m;
}

// walk_blocks is forced inline here, compiled for the same target as the wide helpers.
VD_WIDE_TARGET const char* skip_blocks_wide(const char* p, const char* end) {
    return walk_blocks<block_masks_wide, prefix_xor_wide>(p, end);
}

// Initialises the builtin's CPU data before querying the features.
bool runs_wide() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi2");
}
#endif

using SkipBlocks = const char* (*)(const char*, const char*);

const char* skip_container_by_blocks(const char* p, const char* end) {
    // A function-local static: the CPU is probed on the first call only, and C++ makes that
    // initialisation thread-safe.
    static const SkipBlocks way =
#if defined(__x86_64__)
        runs_wide() ? skip_blocks_wide :
#endif
                    skip_blocks_baseline;
    return way(p, end);
}

// Checks the grammar of canonical text: JSON with nothing the writer would
// write otherwise. UTF-8 is checked apart, for the whole text or around the
// values only walked.
class Checker {
public:
    // Clears taken_ up front so its contents describe this text alone. Every view the Checker
    // hands out points into `text`, which must outlive them.
    explicit Checker(std::string_view text, std::span<const std::string_view> unchecked = {},
                     ElementFields* taken = nullptr)
        : p_(text.data()), end_(text.data() + text.size()), unchecked_(unchecked), taken_(taken) {
        if (taken_) {
            taken_->values.clear();
            taken_->elements = 0;
            taken_->first_other = 0;
            taken_->found = false;
        }
    }

    // Nothing may follow the value; no whitespace is skipped anywhere.
    bool whole_value() { return value(0) && p_ == end_; }

    // members receives each member's key, without quotes but still escaped, and its value text.
    bool whole_object(std::vector<TextMember>& members) {
        return p_ < end_ && *p_ == '{' && object(0, &members) && p_ == end_;
    }

private:
    // `depth` counts the containers already open around the value.
    bool value(int depth) {
        // Text ending where a value is due fails here.
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(depth, nullptr);
            case '[': return array(depth);
            case '"': {
                bool escaped = false;
                return string(escaped);
            }
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            // Anything else must be a number; number() refuses whatever is not.
            default: return number();
        }
    }

    // `slot`, when given, takes the values of the fields of taken_.
    bool object(int depth, std::vector<TextMember>* members, std::size_t slot = kNoSlot) {
        // With a limit L, L nested containers pass and L+1 fail.
        if (depth + 1 > kJsonMaxDepth) return false;
        ++p_;
        // {} is the only empty form; a space inside would fail at the key test below.
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        std::string_view previous;
        bool previous_escaped = false;
        for (bool first = true;; first = false) {
            if (p_ == end_ || *p_ != '"') return false;
            const char* key_begin = p_ + 1;
            bool escaped = false;
            if (!string(escaped)) return false;
            // key drops both quotes and keeps escapes as written; p_ is now past the closing
            // quote.
            const std::string_view key(key_begin, static_cast<std::size_t>(p_ - 1 - key_begin));
            // Strictly ascending: out of order or repeated keys are rewritten by the writer.
            if (!first && !ascending(previous, previous_escaped, key, escaped)) return false;
            previous = key;
            previous_escaped = escaped;
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            const char* value_begin = p_;
            // A listed top-level key, with an unescaped name and a container value, is
            // bracket-walked only. Its span is kept for the UTF-8 pass. Escaped keys never match a
            // listed name.
            if (depth == 0 && !escaped && p_ < end_ && (*p_ == '[' || *p_ == '{') &&
                std::ranges::find(unchecked_, key) != unchecked_.end()) {
                p_ = skip_container_by_blocks(p_, end_);
                if (!p_) return false;
                skipped_.push_back({value_begin, p_});
            } else if (depth == 0 && taken_ && !escaped && key == taken_->array && p_ < end_ && *p_ == '[') {
                if (!taken_array(depth + 1)) return false;
            } else if (!value(depth + 1)) {
                return false;
            }
            // Recorded after the value is walked, since its end is p_.
            if (slot != kNoSlot && !escaped) take(slot, key, value_begin);
            if (members) members->push_back({key, std::string_view(value_begin, static_cast<std::size_t>(p_ - value_begin))});
            // A member must be followed by ',' or '}'; text ending here fails.
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    bool array(int depth) {
        if (depth + 1 > kJsonMaxDepth) return false;
        ++p_;
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!value(depth + 1)) return false;
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    // The array of taken_, each object element with a slot for its fields.
    bool taken_array(int depth) {
        if (depth + 1 > kJsonMaxDepth) return false;
        taken_->found = true;
        ++p_;
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        // values grows by `width` entries per element, whatever its kind. So element k's fields
        // sit at values[k*width + i], in the order of fields; absent fields and non-object
        // elements leave empty views.
        const std::size_t width = taken_->fields.size();
        bool all_objects = true;
        for (;;) {
            const std::size_t slot = taken_->values.size();
            taken_->values.resize(slot + width);
            if (p_ < end_ && *p_ == '{') {
                if (!object(depth + 1, nullptr, slot)) return false;
            } else {
                // first_other is the index of the first non-object element, or equals elements
                // when every one is an object. E.g. [{},1,{}] gives elements 3 and first_other 1;
                // [] leaves both 0 with found set.
                if (all_objects) taken_->first_other = taken_->elements;
                all_objects = false;
                if (!value(depth + 1)) return false;
            }
            ++taken_->elements;
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                if (all_objects) taken_->first_other = taken_->elements;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    // Linear search over fields; a key matching none is ignored.
    void take(std::size_t slot, std::string_view key, const char* value_begin) {
        const auto& fields = taken_->fields;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (key == fields[i]) {
                taken_->values[slot + i] = std::string_view(value_begin, static_cast<std::size_t>(p_ - value_begin));
                return;
            }
        }
    }

    // Without escapes, raw bytes order the same as decoded ones. Otherwise both keys are decoded
    // and compared as std::string, which also compares bytes unsigned.
    static bool ascending(std::string_view previous, bool previous_escaped, std::string_view key, bool escaped) {
        if (!previous_escaped && !escaped) return bytes_less(previous, key);
        return canonical_string(quoted(previous)) < canonical_string(quoted(key));
    }

    // At the opening quote; raw bytes but for quote, backslash and controls,
    // which take the writer's escapes.
    bool string(bool& escaped) {
        ++p_;
        for (;;) {
            p_ = next_special(p_, end_);
            // Running out of text before the closing quote fails.
            if (p_ == end_) return false;
            const char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            // A raw control byte fails, since the writer always escapes these.
            if (c != '\\') return false;
            escaped = true;
            // A backslash as the last byte has nothing to escape.
            if (end_ - p_ < 2) return false;
            switch (p_[1]) {
                case '"':
                case '\\':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    p_ += 2;
                    break;
                case 'u': {
                    // Only controls without a short escape, in lower-case hex.
                    if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1')) return false;
                    const int low = hex_value(p_[5]);
                    if (low < 0) return false;
                    const int code = (p_[4] - '0') * 16 + low;
                    if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
                    p_ += 6;
                    break;
                }
                // Any other escape, \/ included, is not the writer's form.
                default:
                    return false;
            }
        }
    }

    // Compares exactly, so "nul" at the end or "trux" fails; the caller judges what follows.
    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size()) return false;
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (p_[i] != w[i]) return false;
        }
        p_ += w.size();
        return true;
    }

    // Integers as the writer gives them back (in range, no "-0"); floats in
    // the writer's layout with the shortest round-trip digits.
    bool number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const char* int_begin = p_;
        if (p_ == end_) return false;
        // A leading zero stands alone: "01" reads "0" and leaves "1", which the caller rejects.
        if (*p_ == '0') {
            ++p_;
        } else if (is_digit19(*p_)) {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        } else {
            return false;
        }
        const auto int_len = static_cast<std::size_t>(p_ - int_begin);
        const char* frac = nullptr;
        std::size_t frac_len = 0;
        if (p_ < end_ && *p_ == '.') {
            frac = ++p_;
            while (p_ < end_ && is_digit(*p_)) ++p_;
            frac_len = static_cast<std::size_t>(p_ - frac);
            // "1." without digits fails.
            if (frac_len == 0) return false;
        }
        bool has_exponent = false;
        int exponent = 0;
        // Only lower-case 'e' is accepted, and no '+' sign.
        if (p_ < end_ && *p_ == 'e') {
            has_exponent = true;
            ++p_;
            const bool exponent_negative = p_ < end_ && *p_ == '-';
            if (exponent_negative) ++p_;
            if (p_ == end_ || !is_digit19(*p_)) return false;
            const char* digits = p_;
            while (p_ < end_ && is_digit(*p_)) ++p_;
            // Doubles end at exponent 308; longer exponents are never written.
            if (p_ - digits > 3) return false;
            for (const char* d = digits; d < p_; ++d) exponent = exponent * 10 + (*d - '0');
            if (exponent_negative) exponent = -exponent;
        }
        // With no fraction or exponent, it is an integer, accepted when it fits int64 or uint64.
        if (!frac && !has_exponent) return integer_in_range(negative, std::string_view(int_begin, int_len));

        // The decimal exponent of the leading digit and the count of
        // significant digits, once the layout is the writer's.
        int lead_exponent = 0;
        std::size_t digits = 0;
        const bool frac_zero = frac_len == 1 && frac[0] == '0';
        if (has_exponent) {
            // The exponent form needs one nonzero digit before the point and no trailing fraction
            // zero. E.g. 1.5e20 passes; 15e19 and 1.50e20 fail.
            if (int_len != 1 || *int_begin == '0' || (frac && frac[frac_len - 1] == '0')) return false;
            // Exponents -5 to 15 are written out in full. So 1.5e10 fails, while 1e16 and 1e-6 get
            // past here.
            if (exponent >= -5 && exponent <= 15) return false;
            lead_exponent = exponent;
            digits = 1 + frac_len;
        } else if (*int_begin == '0') {
            if (frac_zero) return true;  // 0.0 and -0.0
            std::size_t zeros = 0;
            while (zeros < frac_len && frac[zeros] == '0') ++zeros;
            // E.g. 0.00001 has 4 zeros and lead exponent -5, so it passes. 0.000001 has 5 zeros
            // and must take the exponent form; 0.000 and 0.10 fail.
            if (zeros == frac_len || zeros > 4 || frac[frac_len - 1] == '0') return false;
            lead_exponent = -static_cast<int>(zeros) - 1;
            digits = frac_len - zeros;
        } else {
            // 17 or more integer digits would mean lead exponent 16 or more, which takes the
            // exponent form.
            if (int_len > 16) return false;
            lead_exponent = static_cast<int>(int_len) - 1;
            // ".0" marks a whole float; trailing integer zeros are not significant, e.g. 1200.0
            // has 2 digits.
            if (frac_zero) {
                digits = int_len;
                while (digits > 1 && int_begin[digits - 1] == '0') --digits;
            } else {
                if (frac[frac_len - 1] == '0') return false;
                digits = int_len + frac_len;
            }
        }
        // Decimals of at most 15 digits (DBL_DIG) map to distinct normal
        // doubles, so their own digits are the shortest that round-trip.
        if (digits <= 15 && lead_exponent >= -307 && lead_exponent <= 307) return true;
        // Otherwise the double is parsed and formatted again, and must match exactly. E.g.
        // 0.1000000000000000055 reads as 0.1 and comes back shorter, so it fails.
        return written_back(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    }

    static bool integer_in_range(bool negative, std::string_view digits) {
        if (negative) {
            if (digits == "0") return false;  // read as the integer 0, written "0"
            // -9223372036854775808 is the least int64. Equal-length digit strings compare by bytes
            // as they would by value.
            return digits.size() < 19 || (digits.size() == 19 && digits <= "9223372036854775808");
        }
        // 18446744073709551615 is the greatest uint64.
        return digits.size() < 20 || (digits.size() == 20 && digits <= "18446744073709551615");
    }

    // The writer's own text for the number read from `text`.
    bool written_back(std::string_view text) {
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) return false;
        // scratch_ is reused for each number within one check.
        scratch_.clear();
        append_canonical_json(scratch_, Json(value));
        return scratch_ == text;
    }

    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

    const char* p_;
    const char* end_;
public:
    // Top-level members whose container values are only walked.
    std::span<const std::string_view> unchecked_;
    // Where those values stand, in order.
    std::vector<std::pair<const char*, const char*>> skipped_;

private:
    ElementFields* taken_;
    std::string scratch_;
};

// Walking text already proven canonical (the walkers are below).

Json build(const char*& p, const char* end) {
    // Does no bounds or syntax checks: the text must already be canonical.
    switch (*p) {
        case '{': {
            Json object = Json::object();
            auto& map = object.get_ref<Json::object_t&>();
            // *++p steps past the brace and looks at the byte after it.
            if (*++p == '}') {
                ++p;
                return object;
            }
            for (;;) {
                // The literal keeps its quotes for canonical_string; key_end + 1 then skips the
                // colon.
                const char* key_end = canonical_skip_string(p, end);
                std::string key = canonical_string(std::string_view(p, static_cast<std::size_t>(key_end - p)));
                p = key_end + 1;
                // Keys arrive in the map's own order.
                map.emplace_hint(map.end(), std::move(key), build(p, end));
                // The byte after a member is ',' or '}', and the post-increment steps over it
                // either way.
                if (*p++ == '}') return object;
            }
        }
        case '[': {
            Json array = Json::array();
            auto& list = array.get_ref<Json::array_t&>();
            if (*++p == ']') {
                ++p;
                return array;
            }
            for (;;) {
                list.push_back(build(p, end));
                if (*p++ == ']') return array;
            }
        }
        case '"': {
            const char* literal_end = canonical_skip_string(p, end);
            Json text = canonical_string(std::string_view(p, static_cast<std::size_t>(literal_end - p)));
            p = literal_end;
            return text;
        }
        case 't':
            // The checker proved the word, so only its length is skipped.
            p += 4;
            return true;
        case 'f':
            p += 5;
            return false;
        case 'n':
            p += 4;
            return nullptr;
        default: {
            const char* start = p;
            bool is_float = false;
            // A number runs to the next delimiter, or to end at top level.
            while (p < end && *p != ',' && *p != '}' && *p != ']') {
                is_float = is_float || *p == '.' || *p == 'e';
                ++p;
            }
            // The parser's kinds: floats, negative integers, other integers.
            if (is_float) {
                double value = 0;
                // E.g. 12 becomes uint64, -12 int64 and 1.0 double.
                std::from_chars(start, p, value);
                return value;
            }
            if (*start == '-') {
                std::int64_t value = 0;
                std::from_chars(start, p, value);
                return value;
            }
            std::uint64_t value = 0;
            std::from_chars(start, p, value);
            return value;
        }
    }
}

}  // namespace

// p is at the opening quote, and the result is just past the closing one. There is no end check:
// the string must be closed.
const char* canonical_skip_string(const char* p, const char* end) {
    ++p;
    for (;;) {
        p = next_special(p, end);
        if (*p == '"') return p + 1;
        // An escape: its second byte is never a quote that ends the string.
        p += 2;
    }
}

// A byte-by-byte walk of canonical text. Strings are skipped whole so brackets inside them don't
// count; a number or word runs to the next ',', '}' or ']', or to end.
const char* canonical_skip_value(const char* p, const char* end) {
    switch (*p) {
        case '"':
            return canonical_skip_string(p, end);
        case '{':
        case '[': {
            // The first byte is the opening bracket, which raises depth to 1.
            int depth = 0;
            for (;;) {
                const char c = *p;
                if (c == '"') {
                    p = canonical_skip_string(p, end);
                    continue;
                }
                if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    return p + 1;
                }
                ++p;
            }
        }
        default:
            while (p < end && *p != ',' && *p != '}' && *p != ']') ++p;
            return p;
    }
}

std::optional<std::vector<TextMember>> canonical_object_members(std::string_view text) {
    return canonical_object_members(text, nullptr);
}

std::optional<std::vector<TextMember>> canonical_object_members(std::string_view text, ElementFields* taken) {
    // UTF-8 over the whole text first, then the grammar; either failing gives nullopt.
    if (!simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
    std::vector<TextMember> members;
    if (!Checker(text, {}, taken).whole_object(members)) return std::nullopt;
    return members;
}

const char* canonical_skip_container(const char* p, const char* end) { return skip_container_by_blocks(p, end); }

// The baseline walker, plus the wide one when this CPU has it.
std::vector<const char* (*)(const char*, const char*)> canonical_skip_container_ways() {
    std::vector<SkipBlocks> ways{skip_blocks_baseline};
#if defined(__x86_64__)
    if (runs_wide()) ways.push_back(skip_blocks_wide);
#endif
    return ways;
}

// Listed top-level containers are bracket-walked only, and UTF-8 is validated over the gaps
// between them.
std::optional<std::vector<TextMember>> canonical_object_members_unchecked(std::string_view text,
                                                                          std::span<const std::string_view> unchecked,
                                                                          ElementFields* taken) {
    std::vector<TextMember> members;
    Checker checker(text, unchecked, taken);
    if (!checker.whole_object(members)) return std::nullopt;
    // UTF-8 is checked around the walked values only; they begin and end
    // at brackets, which no character's bytes straddle.
    const char* from = text.data();
    // skipped_ spans are disjoint and in text order. E.g. for {"a":[..],"b":1} with "a" listed,
    // '{"a":' and ',"b":1}' are validated.
    for (const auto& [begin, end] : checker.skipped_) {
        if (!simdjson::validate_utf8(from, static_cast<std::size_t>(begin - from))) return std::nullopt;
        from = end;
    }
    // The bytes after the last walked span.
    if (!simdjson::validate_utf8(from, static_cast<std::size_t>(text.data() + text.size() - from))) return std::nullopt;
    return members;
}

bool is_canonical_json(std::string_view text) {
    return simdjson::validate_utf8(text.data(), text.size()) && Checker(text).whole_value();
}


// Builds a Json from text that has passed a check.
Json canonical_value(std::string_view text) {
    const char* p = text.data();
    return build(p, text.data() + text.size());
}

// literal includes both quotes, and out is cleared first. Escapes are found with find, and the
// runs between them are copied whole.
void canonical_string_into(std::string_view literal, std::string& out) {
    out.clear();
    const std::string_view body = literal.substr(1, literal.size() - 2);
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const auto escape = body.find('\\', i);
        if (escape == std::string_view::npos) break;
        out.append(body.substr(i, escape - i));
        const char kind = body[escape + 1];
        switch (kind) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                // The writer escapes only control characters, as \u00XX.
                out.push_back(static_cast<char>(hex_value(body[escape + 4]) * 16 + hex_value(body[escape + 5])));
                i = escape + 6;
                continue;
            default: out.push_back(kind); break;
        }
        i = escape + 2;
    }
    out.append(body.substr(i));
}

std::string canonical_string(std::string_view literal) {
    std::string out;
    canonical_string_into(literal, out);
    return out;
}

// object starts at '{'. Keys come back without quotes but still escaped; values come back as raw
// text.
std::vector<TextMember> canonical_members(std::string_view object) {
    std::vector<TextMember> members;
    const char* p = object.data() + 1;
    const char* end = object.data() + object.size();
    if (*p == '}') return members;
    for (;;) {
        const char* key_end = canonical_skip_string(p, end);
        // key_end - p - 2 drops both quotes.
        const std::string_view key(p + 1, static_cast<std::size_t>(key_end - p - 2));
        const char* value = key_end + 1;
        p = canonical_skip_value(value, end);
        members.push_back({key, std::string_view(value, static_cast<std::size_t>(p - value))});
        if (*p++ == '}') return members;
    }
}

// array starts at '['; each element is returned as its raw text.
std::vector<std::string_view> canonical_elements(std::string_view array) {
    std::vector<std::string_view> elements;
    const char* p = array.data() + 1;
    const char* end = array.data() + array.size();
    if (*p == ']') return elements;
    for (;;) {
        const char* element = p;
        p = canonical_skip_value(element, end);
        elements.emplace_back(element, static_cast<std::size_t>(p - element));
        if (*p++ == ']') return elements;
    }
}

// Restores the quotes around the raw key so canonical_string can decode it.
std::string key_of(const TextMember& member) { return canonical_string(quoted(member.key)); }

// A key without a backslash is its own decoded text and compares directly; others are decoded
// first. The sign follows std::string_view::compare.
int compare_key(const TextMember& member, std::string_view key) {
    if (member.key.find('\\') == std::string_view::npos) return member.key.compare(key);
    return std::string_view(key_of(member)).compare(key);
}

// A linear scan comparing the raw, still-escaped key; the first match wins.
std::optional<std::string_view> find_member(const std::vector<TextMember>& members, std::string_view key) {
    for (const auto& member : members) {
        if (member.key == key) return member.value;
    }
    return std::nullopt;
}

}  // namespace veldra
