#pragma once
// Files served as they are on disk: media of tracks and the interface files.
#include <filesystem>
#include <string_view>

#include "backend/api/http.hpp"

namespace veldra {

// One file: content type by extension, single and suffix byte ranges (206,
// 416 when unsatisfiable), HEAD without body, 404 when missing. Streamed.
asio::awaitable<HttpAnswer> serve_file(HttpExchange& exchange, const std::filesystem::path& file);

// The file under `root` named by the request path (as received, not yet
// percent-decoded, without the query); nothing outside `root` is ever served.
asio::awaitable<HttpAnswer> serve_static(HttpExchange& exchange, const std::filesystem::path& root,
                                         std::string_view path);

}  // namespace veldra
