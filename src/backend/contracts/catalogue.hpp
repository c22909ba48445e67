#pragma once
// The built-in overlay catalogue (design names per surface, fonts, per-design
// tunings, the playlist's default blocks) and the checks that keep a saved
// design configuration to what the catalogue knows.
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// The refusal of a change whose shape is wrong (not an object where one is due).
inline constexpr std::string_view kBadData = "Dữ liệu không hợp lệ.";

// {"tunings", "fonts", "modules", "designs"}: parsed on first use, then
// shared read-only by every thread.
const Json& load_overlay_catalogue();

// The tuning families in the catalogue text's own order (the parsed object
// keeps its keys sorted); checks walk the families in this order.
std::span<const std::string> tuning_families();

// "overlay", "now-playing", "queue" or "playlist".
bool known_surface(std::string_view surface);

// One surface's configuration holding only the keys the catalogue knows.
Result<Json> validate_design(std::string_view surface, const Json& config);

// The playlist's blocks ("now", "list", "next") checked against the
// 1280x720 frame.
Result<Json> validate_modules(const Json& modules);

}  // namespace veldra
