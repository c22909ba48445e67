#pragma once
#include "backend/store/database.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// The fifteen defaults of the settings document.
Json default_settings();

// The stored settings over the defaults; nothing is written back.
Result<Json> load_settings(Database& db);

}  // namespace veldra
