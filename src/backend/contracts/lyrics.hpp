#pragma once
// Lyrics as the user pasted them (plain text or line-timed LRC) turned into
// lyric rows {"id","text","time"}, and LRC time tags written back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr std::size_t kMaxLyricRows = 5000;

Result<JsonList> parse_lyrics(std::string_view text);

// The rows parse_lyrics gives, as views into its input ("id" is the 1-based
// position). Kept between calls so a caller that parses many lyrics texts
// reuses the storage.
struct LyricRowView {
    std::string_view text;
    std::optional<double> time;
};
struct LyricRows {
    std::vector<LyricRowView> rows;
    std::vector<std::string_view> lines;
    std::vector<double> times;
};
// parse_lyrics without building documents: the same rows or the same failure.
Status read_lyric_rows(std::string_view text, LyricRows& out);

// The LRC text a reference worker receives as its lyrics file.
Result<std::string> lyrics_for_worker(std::string_view text);

// "[mm:ss.xx]" or "[mm:ss.xxx]" for `decimals` 2 or 3.
std::string format_lrc_tag(double seconds, int decimals);

}  // namespace veldra
