#pragma once
// A downloaded pack archive checked against the list of files it carries and
// extracted entry by entry into a folder, refusing anything that could leave
// the folder or differs from the list.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/core/cancel.hpp"
#include "base/error.hpp"

namespace veldra {

// Entry i (from 0) of `total` entries reports done = i + 1, every hundredth entry.
using ExtractProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Extracts `archive` into `target` (created with its parents), checked
// against the archive's own list entry `list_name` ("bundle.json" or
// "pack.json"). `cancelled` is asked before every entry and every 64 KiB
// block. On failure what was written stays; the caller removes the folder.
// Every entry's path must fit the platform's limits both in `target` and in
// `placed_at`, the folder the caller later moves the files to (if any).
Status install_ai_pack_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                               std::string_view list_name, const std::function<bool()>& cancelled,
                               const ExtractProgress& progress, const std::filesystem::path& placed_at = {});

class AiManager;

// install_ai_pack_archive on the manager's blocking pool, its progress shown
// as "Đang cài bộ AI" (the pack) or "Đang cài bộ GPU" (the GPU runtime).
boost::asio::awaitable<Status> install_ai_archive_blocking(std::shared_ptr<AiManager> manager,
                                                           std::filesystem::path archive,
                                                           std::filesystem::path target, std::string list_name,
                                                           CancellationToken token, bool gpu,
                                                           std::filesystem::path placed_at = {});

}  // namespace veldra
