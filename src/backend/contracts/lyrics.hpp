#pragma once
// Lyrics as the user pasted them (plain text or line-timed LRC) turned into
// lyric rows {"id","text","time"}, and LRC time tags written back.
#include <string>
#include <string_view>

#include "backend/util/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr std::size_t kMaxLyricRows = 5000;

Result<JsonList> parse_lyrics(std::string_view text);

// The LRC text a reference worker receives as its lyrics file.
Result<std::string> lyrics_for_worker(std::string_view text);

// "[mm:ss.xx]" or "[mm:ss.xxx]" for `decimals` 2 or 3.
std::string format_lrc_tag(double seconds, int decimals);

}  // namespace veldra
