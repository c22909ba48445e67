/*
 * Turns pasted lyrics, either plain lines or line-timed LRC, into rows of text with an optional
 * start time, and writes LRC time tags back out. read_lyric_rows splits the text into lines and
 * switches to LRC mode if any line opens with a valid time tag. It then sorts each line through
 * the hand-written matchers below: offset tags, time-tagged lyrics, metadata and other tag lines,
 * malformed time starts, and plain text. Times are shifted by the offset only after every line is
 * read. parse_lyrics wraps the resulting views in JSON rows, and lyrics_for_worker uses
 * format_lrc_tag to turn rows back into LRC text.
 */
#include "backend/contracts/lyrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "backend/util/json.hpp"
#include "backend/util/text.hpp"

namespace veldra {

namespace {

constexpr std::string_view kNoLyrics = "Chưa có lời bài hát hợp lệ.";
constexpr std::string_view kBadTime = "Mốc LRC không hợp lệ.";
constexpr std::string_view kWordTags = "Nhập lời hoặc LRC từng dòng; chưa hỗ trợ mốc từng từ.";
// read_lyric_rows strips every leading copy of this mark, however many there are, so it never
// becomes part of the first line.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The six line patterns are matched by hand below. They share these rules:
// white space is the Unicode property, digits are ASCII only, and "(?i)"
// folds case the way Unicode simple case folding does.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns the first index at or after i that is not an ASCII digit, or s.size(); a result equal to
// i means no digits were found.
std::size_t skip_digits(std::string_view s, std::size_t i) {
    while (i < s.size() && is_digit(s[i])) ++i;
    return i;
}

// Case-insensitive match of a lower-case ASCII word at s[i]; advances i.
// Under simple case folding "s" also matches U+017F and "k" U+212A.
bool match_word_folded(std::string_view s, std::size_t& i, std::string_view word) {
    // Works on a copy so that a partial match leaves the caller's index untouched; i moves only
    // when the whole word matched.
    std::size_t at = i;
    for (char w : word) {
        if (at >= s.size()) return false;
        const char c = s[at];
        // w - 'a' + 'A' is the upper-case form, which is valid because every word passed in is
        // lower-case ASCII.
        if (c == w || c == static_cast<char>(w - 'a' + 'A')) {
            ++at;
            continue;
        }
        // With no ASCII match, one whole code point is read, advancing at past all its bytes, and
        // only the two non-ASCII characters that fold to s or k are accepted.
        const char32_t cp = next_code_point(s, at);
        if (!((w == 's' && cp == U'\u017F') || (w == 'k' && cp == U'\u212A'))) return false;
    }
    i = at;
    return true;
}

// "...\]\s*$" after position i: the last non-blank character is a "]" at or
// after i ("." takes anything on a line, "]" included).
bool closes_with_bracket(std::string_view s, std::size_t i) {
    // The trimmed body must extend past i, so "[ar:]" passes, with the bracket sitting at i, while
    // "[ar:" fails.
    const auto body = trim_white_space_end(s);
    return body.size() > i && body.back() == ']';
}

// "^\[([0-9]+):([0-5][0-9])(?:[.:]([0-9]{1,3}))?\]"
struct TimeTag {
    std::size_t length;
    std::string_view minutes;
    std::string_view seconds;
    std::string_view fraction;  // empty when absent
};

// Example: "[01:02.5]x" gives minutes "01", seconds "02", fraction "5" and length 9. "[1:60]"
// fails because the first seconds digit must be 0 to 5, and "[1:02.1234]" fails because a fraction
// has at most three digits.
std::optional<TimeTag> match_line_time_tag(std::string_view s) {
    if (s.empty() || s[0] != '[') return std::nullopt;
    const std::size_t minutes_end = skip_digits(s, 1);
    // Needs at least one minute digit with the colon right after them; minutes may be any length.
    if (minutes_end == 1 || minutes_end >= s.size() || s[minutes_end] != ':') return std::nullopt;
    std::size_t i = minutes_end + 1;
    if (i + 2 > s.size() || s[i] < '0' || s[i] > '5' || !is_digit(s[i + 1])) return std::nullopt;
    // length is filled in only once the closing bracket has been found.
    TimeTag tag{0, s.substr(1, minutes_end - 1), s.substr(i, 2), {}};
    i += 2;
    if (i < s.size() && (s[i] == '.' || s[i] == ':')) {
        const std::size_t end = skip_digits(s, i + 1);
        const std::size_t count = end - (i + 1);
        if (count < 1 || count > 3) return std::nullopt;
        tag.fraction = s.substr(i + 1, count);
        i = end;
    }
    if (i >= s.size() || s[i] != ']') return std::nullopt;
    tag.length = i + 1;
    return tag;
}

// "(?i)^\s*\[offset:([+-]?[0-9]+)\]\s*$"; the signed digits.
std::optional<std::string_view> match_offset_tag(std::string_view line) {
    // The whole trimmed line must be exactly the tag, so "[offset:500] text" is not read as an
    // offset.
    const auto s = trim_white_space(line);
    std::size_t i = 1;
    if (s.empty() || s[0] != '[' || !match_word_folded(s, i, "offset")) return std::nullopt;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    // start points at the sign, if any, so the returned view keeps it for read_decimal;
    // "[OFFSET:-250]" gives "-250".
    const std::size_t start = ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t end = skip_digits(s, i);
    // Needs at least one digit, with "]" as the last character of the trimmed line.
    if (end == i || end + 1 != s.size() || s[end] != ']') return std::nullopt;
    return s.substr(start, end - start);
}

// "<[0-9]+:[0-9]+" anywhere. A digit run ends at the first non-digit, so
// every byte is looked at a bounded number of times.
bool contains_word_tag(std::string_view s) {
    // Each search resumes past the digits just scanned, or one byte on, so in "<<12:3" the tag is
    // found at the second "<".
    for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i)) {
        const std::size_t end = skip_digits(s, i + 1);
        if (end > i + 1 && end + 1 < s.size() && s[end] == ':' && is_digit(s[end + 1])) return true;
        i = end > i + 1 ? end : i + 1;
    }
    return false;
}

// "^\s*\[[a-zA-Z][a-zA-Z0-9_-]*:.*\]\s*$"
bool matches_tag_line(std::string_view line) {
    const auto s = trim_white_space_start(line);
    // The name must start with an ASCII letter, so a timed line such as "[01:02]" never counts as
    // a tag line.
    if (s.size() < 2 || s[0] != '[' || !is_ascii_letter(s[1])) return false;
    std::size_t i = 2;
    while (i < s.size() && (is_ascii_letter(s[i]) || is_digit(s[i]) || s[i] == '_' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] != ':') return false;
    return closes_with_bracket(s, i + 1);
}

// "(?i)^\s*\[(?:ar|ti|al|by|re|ve|length|offset|au|id|tool):.*\]\s*$"
bool matches_metadata_tag(std::string_view line) {
    static constexpr std::string_view kNames[] = {"ar", "ti",     "al", "by", "re",  "ve",
                                                  "length", "offset", "au", "id", "tool"};
    const auto s = trim_white_space_start(line);
    if (s.empty() || s[0] != '[') return false;
    for (auto name : kNames) {
        std::size_t i = 1;
        // Each name is tried from index 1 with a fresh cursor. "[Length: 3:20]" matches "length"
        // after case folding and then needs a closing bracket somewhere after the colon.
        if (match_word_folded(s, i, name) && i < s.size() && s[i] == ':') return closes_with_bracket(s, i + 1);
    }
    return false;
}

// "^\[[0-9]+:[0-9]"
bool matches_line_start_time(std::string_view s) {
    if (s.empty() || s[0] != '[') return false;
    const std::size_t end = skip_digits(s, 1);
    // Checks only the start of a time tag. "[1:7]" and "[01:02.xx]" match here even though
    // match_line_time_tag rejects them, so read_lyric_rows reports them as bad times instead of
    // keeping them as text.
    return end > 1 && end + 1 < s.size() && s[end] == ':' && is_digit(s[end + 1]);
}

// Decimal digits (with an optional sign) as a double; runs too long for a
// double read as infinity.
double read_decimal(std::string_view text) {
    // The sign is stripped first, so the digit readers below only see digits; "-250" reads as
    // -250.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    double value = 0;
    // short_decimal_value is tried first. Otherwise from_chars reads the digits, and a value
    // beyond the double range becomes infinity, which callers catch with isfinite.
    if (const auto plain = short_decimal_value(text)) {
        value = *plain;
    } else {
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

double tag_seconds(const TimeTag& tag) {
    const double minutes = read_decimal(tag.minutes);
    // match_line_time_tag already checked both characters as digits, so this arithmetic is exact.
    const double seconds = (tag.seconds[0] - '0') * 10 + (tag.seconds[1] - '0');
    double fraction = 0;
    if (!tag.fraction.empty()) {
        // "0." followed by the digits: an exact integer over a power of ten is
        // rounded once, like reading the decimal text.
        static constexpr double kScale[] = {1, 10, 100, 1000};
        // Example: fraction "5" is 5/10 = 0.5 and "05" is 5/100 = 0.05, so "[01:02.05]" is 62.05
        // seconds.
        fraction = read_decimal(tag.fraction) / kScale[tag.fraction.size()];
    }
    // A minutes run too long for a double makes this infinite, which read_lyric_rows rejects as a
    // bad time.
    return minutes * 60 + seconds + fraction;
}

// The id is stored as decimal text, not as a number.
Json make_row(std::size_t id, std::string text, Json time) {
    Json::object_t row;
    row.emplace("id", std::to_string(id));
    row.emplace("text", std::move(text));
    row.emplace("time", std::move(time));
    return Json(std::move(row));
}

}  // namespace

Status read_lyric_rows(std::string_view text, LyricRows& out) {
    // out keeps storage from earlier calls; rows and lines are cleared here, and times is cleared
    // before each line.
    out.rows.clear();
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

    auto& lines = out.lines;
    lines.clear();
    // Splits on "\n" and drops one trailing "\r" per line, so CRLF text gives the same lines; the
    // loop always pushes at least one line.
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A final newline leaves an empty last line, which is dropped. For example, "a\n" gives just
    // "a", and empty text leaves no lines and fails.
    if (lines.back().empty()) lines.pop_back();
    if (lines.empty()) return fail(std::string(kNoLyrics));

    // LRC mode decides below whether blank lines and tag lines are skipped or kept as rows.
    bool lrc_mode = false;
    for (auto line : lines) {
        if (match_line_time_tag(trim_white_space_start(line))) {
            lrc_mode = true;
            break;
        }
    }

    // Rows past the limit are only counted: the parse still has to reach
    // every line's own failure, but a huge paste must not build a huge list.
    auto& rows = out.rows;
    // At most kMaxLyricRows + 1 rows are stored; one row past the limit is enough to show the text
    // is too long.
    rows.reserve(std::min(lines.size(), kMaxLyricRows + 1));
    std::size_t row_count = 0;
    // These hold the time range of rows that were counted but not stored. With no such rows they
    // stay at +inf and -inf, which fails the extra_min <= extra_max test below.
    double extra_min = std::numeric_limits<double>::infinity();
    double extra_max = -std::numeric_limits<double>::infinity();
    const auto add_row = [&](std::string_view row_text, std::optional<double> time) {
        ++row_count;
        if (row_count > kMaxLyricRows + 1) {
            if (time) {
                extra_min = std::min(extra_min, *time);
                extra_max = std::max(extra_max, *time);
            }
            return;
        }
        rows.push_back({row_text, time});
    };

    double offset = 0;
    auto& times = out.times;
    for (auto line : lines) {
        // A later offset tag replaces an earlier one. The value is in milliseconds, so
        // "[offset:500]" gives 0.5 s.
        if (auto ms = match_offset_tag(line)) {
            offset = read_decimal(*ms) / 1000;
            continue;
        }
        auto rest = trim_white_space_start(line);
        times.clear();
        // A line may carry several tags: "[00:01.00][00:05.00]Hi" gives two "Hi" rows, at 1 and at
        // 5 seconds.
        while (auto tag = match_line_time_tag(rest)) {
            times.push_back(tag_seconds(*tag));
            rest.remove_prefix(tag->length);
        }
        if (!times.empty()) {
            // Only the text after the tags is searched for a word tag such as "<00:12".
            if (contains_word_tag(rest)) return fail(std::string(kWordTags));
            for (double t : times) {
                // This runs before the offset is known; each time is checked again after shifting.
                if (!std::isfinite(t)) return fail(std::string(kBadTime));
                add_row(rest, t);
            }
            continue;
        }
        // Metadata tags are skipped in either mode, so a plain-text paste still drops a line like
        // "[ar:x]".
        if (matches_metadata_tag(line)) continue;
        // Blank lines and other "[name:...]" lines are dropped only in LRC mode; in plain text
        // they become untimed rows.
        if (lrc_mode && (matches_tag_line(line) || trim_white_space(line).empty())) continue;
        if (matches_line_start_time(trim_white_space_start(line))) return fail(std::string(kBadTime));
        add_row(line, std::nullopt);
    }

    // The offset is applied after all lines are read, so it also shifts rows above its own tag; a
    // shift to infinity fails.
    for (auto& row : rows) {
        if (!row.time) continue;
        const double shifted = *row.time + offset;
        if (!std::isfinite(shifted)) return fail(std::string(kBadTime));
        row.time = shifted;
    }
    // Addition is monotonic, so the extremes of the uncounted rows decide.
    if (extra_min <= extra_max && (!std::isfinite(extra_min + offset) || !std::isfinite(extra_max + offset))) {
        return fail(std::string(kBadTime));
    }
    // This check comes after the time checks, so a bad time is reported even when the text is also
    // too long.
    if (row_count > kMaxLyricRows) return fail(std::string(kNoLyrics));

    bool has_content = false;
    for (const auto& row : rows) {
        // A row counts as content if it is timed or has non-blank text; a paste of only blank rows
        // has no lyrics.
        if (row.time || !trim_white_space(row.text).empty()) {
            has_content = true;
            break;
        }
    }
    if (!has_content) return fail(std::string(kNoLyrics));
    return {};
}

Result<JsonList> parse_lyrics(std::string_view text) {
    LyricRows read;
    if (auto ok = read_lyric_rows(text, read); !ok) return fail(std::move(ok.error()));
    JsonList rows;
    rows.reserve(read.rows.size());
    for (std::size_t i = 0; i < read.rows.size(); ++i) {
        const auto& row = read.rows[i];
        // Ids run from 1 in row order, and an untimed row gets a JSON null time.
        rows.push_back(make_row(i + 1, std::string(row.text), row.time ? Json(*row.time) : Json(nullptr)));
    }
    return rows;
}

Result<std::string> lyrics_for_worker(std::string_view text) {
    auto rows = parse_lyrics(text);
    if (!rows) return fail(std::move(rows.error()));

    bool all_timed = true;
    for (const auto& row : *rows) all_timed = all_timed && row["time"].is_number();
    // When every row is timed, the pasted text is passed through unchanged, offset and metadata
    // tags included.
    if (all_timed) return std::string(text);

    std::string out;
    for (const auto& row : *rows) {
        const auto& time = row["time"];
        // Otherwise the text is rebuilt in thousandths: untimed rows get [00:00.000] and negative
        // times are clamped to zero.
        const double t = time.is_number() ? std::max(time.get<double>(), 0.0) : 0.0;
        out += format_lrc_tag(t, 3);
        out += row["text"].get_ref<const std::string&>();
        out += '\n';
    }
    return out;
}

std::string format_lrc_tag(double seconds, int decimals) {
    // Anything but hundredths is written in thousandths.
    const std::uint64_t scale = decimals == 2 ? 100 : 1000;
    const std::size_t width = decimals == 2 ? 2 : 3;

    // Rounded half away from zero, then saturated into an unsigned count:
    // negative and NaN give 0, 2^64 and more the largest count.
    const double scaled = std::round(seconds * static_cast<double>(scale));
    std::uint64_t u;
    if (!(scaled > 0)) {
        u = 0;
    } else if (scaled >= 18446744073709551616.0) {
        u = std::numeric_limits<std::uint64_t>::max();
    } else {
        u = static_cast<std::uint64_t>(scaled);
    }

    // Example: 62.5 s with decimals 2 scales to 6250, giving minutes 6250 / 6000 = 1, seconds 62 %
    // 60 = 2 and fraction 50, so the tag is "[01:02.50]".
    const std::uint64_t minutes = u / (60 * scale);
    const std::uint64_t secs = (u / scale) % 60;
    const std::uint64_t fraction = u % scale;

    std::string tag = "[";
    const auto append_digits = [&tag](std::uint64_t value, std::size_t min_width) {
        // 24 bytes hold the 20 digits of the largest 64-bit value, so to_chars always has room.
        char buf[24];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
        const auto length = static_cast<std::size_t>(end - buf);
        // Pads with leading zeros up to min_width; longer values are written in full, so 100
        // minutes gives "[100:...".
        if (length < min_width) tag.append(min_width - length, '0');
        tag.append(buf, length);
    };
    append_digits(minutes, 2);
    tag += ':';
    append_digits(secs, 2);
    tag += '.';
    append_digits(fraction, width);
    tag += ']';
    return tag;
}

}  // namespace veldra
