#pragma once
// The one shape in which long operations report their progress to the
// interface: a step id, a label, and numbers only when they draw a sane bar.
#include <optional>
#include <string_view>

#include "backend/util/json.hpp"

namespace veldra {

inline constexpr std::size_t kProgressStageChars = 60;
inline constexpr std::size_t kProgressLabelChars = 140;

// {"stage","label"} and, when done >= 0 and total > 0 are both finite,
// "completed" (done capped at total), "total", "percent" (0..100) and "unit"
// ("seconds", "bytes" or "files"; anything else reads as "files").
Json make_progress_record(std::string_view stage, std::string_view label, std::optional<double> done,
                          std::optional<double> total, std::string_view unit);

}  // namespace veldra
