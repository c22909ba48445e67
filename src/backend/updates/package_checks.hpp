#pragma once
// An unpacked release package is trusted only after these checks, run by
// the backend when it unpacks a download and again by the applier before it
// touches the installation.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr const char* kPackagePathRefused = "Gói cập nhật chứa đường dẫn không được phép.";
inline constexpr const char* kPackageLinkRefused = "Không chấp nhận liên kết trong gói.";
inline constexpr const char* kPackageEntryNotFile = "Gói cập nhật chứa mục không phải file thường.";

// The path as a checked relative path when a package may hold it: exactly
// "README.txt" or the main executable, or anything under "resources/" or
// "lib/".
Result<std::string> allowed_package_path(std::string_view path);

// Adds every file below `folder` to `files` as its path relative to `base`.
// Links, entries that are not regular files or folders, and names a package
// cannot carry (a backslash, bytes that are not UTF-8) are refused.
Status list_package_files(const std::filesystem::path& base, const std::filesystem::path& folder,
                          std::set<std::string>& files);

// Holds the unpacked package against its own manifest and against the
// signed release value ("version", "appManifestSha256"). Only reads.
Status verify_update_package(const std::filesystem::path& package, const Json& release);

}  // namespace veldra
