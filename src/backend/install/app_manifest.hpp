#pragma once
// The installation manifest: every shipped file with its SHA-256. Its own
// SHA-256 is the app hash that the shell hands to the backend.
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace veldra {

inline constexpr const char* kAppManifestPath = "resources/app.manifest.json";
// Read whole: room for hundreds of thousands of shipped files.
inline constexpr std::size_t kAppManifestLimit = std::size_t{32} << 20;

// Checks every listed file of an application folder; returns the app hash.
Result<std::string> verify_app_manifest(const std::filesystem::path& folder);

Error invalid_release_path_error();

}  // namespace veldra
