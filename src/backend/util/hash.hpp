#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/util/error.hpp"

namespace veldra {

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace veldra
