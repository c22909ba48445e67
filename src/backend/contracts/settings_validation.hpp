#pragma once
// A partial settings change merged into the current settings document.
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// The new settings document, or one message; `current` is never changed, so
// on failure the caller keeps it as it was.
Result<Json> validate_settings(const Json& current, const Json& change);

}  // namespace veldra
