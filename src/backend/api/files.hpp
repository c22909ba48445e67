#pragma once
// Files served as they are on disk: media of tracks and the interface files.
#include <filesystem>
#include <string_view>

#include "backend/api/http.hpp"

namespace veldra {

// One file: content type by extension, single and suffix byte ranges (206,
// 416 when unsatisfiable), HEAD without body, 404 when missing. Streamed.
asio::awaitable<HttpAnswer> serve_file(HttpExchange& exchange, const std::filesystem::path& file);

// The regular file under `root` that a request path (as received, with a
// leading "/") names, or none when the path is anything but plain names
// leading to a file inside the folder. Links are followed but must stay inside.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root, std::string_view path);

// The file under `root` named by the request path (as received, not yet
// percent-decoded, without the query); nothing outside `root` is ever served.
asio::awaitable<HttpAnswer> serve_static(HttpExchange& exchange, const std::filesystem::path& root,
                                         std::string_view path);

}  // namespace veldra
