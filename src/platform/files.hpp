#pragma once
// File primitives the rest of the program needs beyond std::filesystem.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace veldra::platform {

// Creates or truncates `path`, writes all bytes and flushes them to disk.
std::error_code write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Renames over an existing target, then flushes the folder entry to disk.
std::error_code rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// True when the path itself (links not followed) is a symbolic link.
bool is_link(const std::filesystem::path& path);

// The operating system's text for an error code, or for an errno value.
std::string error_text(const std::error_code& ec);
std::string error_text(int err);

}  // namespace veldra::platform
