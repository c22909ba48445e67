#pragma once
#include "backend/util/json.hpp"

namespace veldra {

// A track whose job is queued or running: "queued", "downloading" or "aligning".
bool track_busy(const Json& track);

}  // namespace veldra
