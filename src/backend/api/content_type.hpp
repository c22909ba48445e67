#pragma once
// Content types by file extension, as browsers accept them under "nosniff".
#include <filesystem>
#include <string_view>

namespace veldra {

// The extension is compared without case; unknown ones are
// "application/octet-stream".
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace veldra
