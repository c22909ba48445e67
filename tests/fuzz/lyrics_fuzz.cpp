// Pasted lyrics: parse_lyrics gives 1 to 5,000 rows {"id","text","time"},
// ids the decimal 1-based positions, times finite or null, and at least one
// row with a time or some text; lyrics_for_worker succeeds exactly when the
// parse does and writes one "[mm:ss.xxx]" line per row (or the text itself
// when every row is timed).
//
// Input: lyrics text. A first byte 0x01 makes the rest (after one more
// byte, which nudges the count) repeated to about 5,000 lines, so the row
// limit is reached from a short input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/contracts/lyrics.hpp"
#include "backend/util/text.hpp"
#include "fuzz_check.hpp"

using namespace veldra;
using namespace veldra::fuzz;

namespace {

std::string expand(std::string_view input) {
    if (input.size() < 2 || input[0] != '\x01') return std::string(input);
    const auto nudge = static_cast<unsigned char>(input[1]) % 8;
    std::string line_block(input.substr(2));
    if (line_block.empty() || line_block.back() != '\n') line_block.push_back('\n');
    const auto lines = static_cast<std::size_t>(std::ranges::count(line_block, '\n'));
    const std::size_t wanted = kMaxLyricRows - 4 + nudge;
    std::size_t copies = (wanted + lines - 1) / lines;
    copies = std::min(copies, std::max<std::size_t>(1, (256 * 1024) / line_block.size()));
    std::string out;
    out.reserve(copies * line_block.size());
    for (std::size_t i = 0; i < copies; ++i) out += line_block;
    return out;
}

// "[" two or more digits ":" [0-5] digit "." three digits "]"
bool is_worker_tag(std::string_view tag) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (tag.size() < 11 || tag.front() != '[' || tag.back() != ']') return false;
    const std::string_view minutes = tag.substr(1, tag.size() - 9);
    const std::string_view rest = tag.substr(tag.size() - 8);  // ":ss.xxx]"
    return minutes.size() >= 2 && std::ranges::all_of(minutes, digit) && rest[0] == ':' && rest[1] >= '0' &&
           rest[1] <= '5' && digit(rest[2]) && rest[3] == '.' && digit(rest[4]) && digit(rest[5]) && digit(rest[6]);
}

void check_rows(const JsonList& rows, const std::string& where) {
    FUZZ_CHECK(!rows.empty() && rows.size() <= kMaxLyricRows, where + std::to_string(rows.size()) + " rows");
    bool any_content = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Json& row = rows[i];
        const auto at = [&] { return where + "row " + std::to_string(i + 1) + ": " + row.dump(); };
        FUZZ_CHECK(row.is_object() && row.size() == 3, at());
        const auto id = row.find("id");
        const auto text = row.find("text");
        const auto time = row.find("time");
        FUZZ_CHECK(id != row.end() && text != row.end() && time != row.end(), at());
        FUZZ_CHECK(id->is_string() && id->get_ref<const std::string&>() == std::to_string(i + 1), at());
        FUZZ_CHECK(text->is_string() && text->get_ref<const std::string&>().find('\n') == std::string::npos, at());
        FUZZ_CHECK(time->is_null() || (time->is_number_float() && std::isfinite(time->get<double>())), at());
        any_content = any_content || time->is_number() || !trim_white_space(text->get_ref<const std::string&>()).empty();
    }
    FUZZ_CHECK(any_content, where + "no row has a time or text");
}

void check_worker_text(std::string_view text, const JsonList& rows, const std::string& worker,
                       const std::string& where) {
    const bool all_timed = std::ranges::all_of(rows, [](const Json& row) { return row["time"].is_number(); });
    if (all_timed) {
        FUZZ_CHECK(worker == text, where + "worker text " + shown(worker));
        return;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto end = worker.find('\n', start);
        FUZZ_CHECK(end != std::string::npos, where + "worker text ends before row " + std::to_string(i + 1));
        const std::string_view line(worker.data() + start, end - start);
        const std::string& row_text = rows[i]["text"].get_ref<const std::string&>();
        const auto at = [&] { return where + "row " + std::to_string(i + 1) + " written as " + shown(line); };
        FUZZ_CHECK(line.size() >= row_text.size() + 11 && line.ends_with(row_text), at());
        const std::string_view tag = line.substr(0, line.size() - row_text.size());
        FUZZ_CHECK(is_worker_tag(tag), at());
        if (!rows[i]["time"].is_number()) FUZZ_CHECK(tag == "[00:00.000]", at());
        start = end + 1;
    }
    FUZZ_CHECK(start == worker.size(), where + "worker text goes on after the last row");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = expand(as_text(data, size));
    // The worker text near the row limit adds nothing but time.
    const bool expanded = size >= 2 && data[0] == 0x01;
    const std::string where = "input " + shown(std::string_view(text).substr(0, 300)) +
                              (text.size() > 300 ? "... (" + std::to_string(text.size()) + " bytes)\n" : "\n");
    const auto rows = parse_lyrics(text);
    if (rows) check_rows(*rows, where);

    if (expanded) return 0;
    const auto worker = lyrics_for_worker(text);
    FUZZ_CHECK(worker.has_value() == rows.has_value(), where);
    if (!rows) {
        FUZZ_CHECK(worker.error().message == rows.error().message, where);
        return 0;
    }
    check_worker_text(text, *rows, *worker, where);
    return 0;
}
