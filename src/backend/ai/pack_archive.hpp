#pragma once
// A downloaded pack archive checked against the list of files it carries and
// extracted entry by entry into a folder, refusing anything that could leave
// the folder or differs from the list.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "backend/util/error.hpp"

namespace veldra {

// Entry i (from 0) of `total` entries reports done = i + 1, every hundredth entry.
using ExtractProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Extracts `archive` into `target` (created with its parents), checked
// against the archive's own list entry `list_name` ("bundle.json" or
// "pack.json"). `cancelled` is asked before every entry and every 64 KiB
// block. On failure what was written stays; the caller removes the folder.
Status install_ai_pack_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                               std::string_view list_name, const std::function<bool()>& cancelled,
                               const ExtractProgress& progress);

}  // namespace veldra
