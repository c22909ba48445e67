#pragma once
// Path helpers shared by the migration and the relocation.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace veldra::migration_detail {

// Lexically normal form without a trailing separator, so that "/a/b/" and
// "/a/b" compare equal and have the same parent.
std::filesystem::path clean_path(const std::filesystem::path& path);

// The components of `path` after `root` when `path` lies strictly inside it,
// compared whole component by whole component ("/a/bc" is not inside "/a/b").
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& root);

// `path` equals `root` or lies inside it.
bool same_or_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The path as JSON text. Paths are recorded as text, and the JSON writer would
// silently replace bytes that are not UTF-8, recording a different path.
Result<std::string> path_text(const std::filesystem::path& path);

std::string os_error_text(const std::error_code& ec);

}  // namespace veldra::migration_detail
