#pragma once
// The text of a downloaded LRC file: one tagged line per row, no headers.
#include <string>

#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// Rows are cues or lyric rows with "time" and "text"; every time is shifted
// by `offset_seconds` before it is checked and written.
Result<std::string> export_lrc(const JsonList& rows, double offset_seconds);

}  // namespace veldra
