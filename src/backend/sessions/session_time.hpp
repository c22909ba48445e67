#pragma once
// Time keys shared by import and review sessions.
#include <algorithm>
#include <cstdint>

#include "backend/contracts/cue_json.hpp"
#include "backend/util/json.hpp"

namespace veldra::session_time {

// max(0, now - "startedAt"). Both ends are whole milliseconds in every record
// this program writes, so the span stays a JSON integer; only a start that is
// not a whole number (a hand-edited record) gives a double.
inline Json wall_ms(const Json& session, std::uint64_t now) {
    const Json& started = cue_json::field(session, "startedAt");
    std::uint64_t start = 0;
    if (cue_json::non_negative_integer(started, start)) return now > start ? now - start : std::uint64_t{0};
    // std::max keeps its first argument when the other is NaN.
    return std::max(0.0, static_cast<double>(now) - json_number(started));
}

}  // namespace veldra::session_time
