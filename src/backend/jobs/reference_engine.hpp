#pragma once
// The locally set-up reference engine described by "reference-engine.json"
// in the runtime folder.
#include <filesystem>
#include <optional>

#include "backend/util/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// The checked configuration, none when the engine is not set up, or a
// failure when the file is unreadable or its paths are not absolute.
Result<std::optional<Json>> load_reference_engine(const std::filesystem::path& runtime_dir);

}  // namespace veldra
