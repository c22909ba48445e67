#pragma once
// Files served as they are on disk: media of tracks and the interface files.
#include <filesystem>
#include <string_view>

#include "backend/api/http.hpp"
#include "platform/descriptors.hpp"

namespace veldra {

// One file: content type by extension, single and suffix byte ranges (206,
// 416 when unsatisfiable), HEAD without body, 404 when missing. Small
// answers are read whole; larger ones are sent from the file by the kernel.
asio::awaitable<HttpAnswer> serve_file(HttpExchange& exchange, const std::filesystem::path& file);

// The regular file under `root` that a request path (as received, with a
// leading "/") names, or none when the path is anything but plain names
// leading to a file inside the folder. Links are followed but must stay inside.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root, std::string_view path);

// The same file opened, the check that it lies inside `root` made on what
// was opened; `name` gets the decoded relative name.
std::optional<platform::OpenFile> open_static_file(const std::filesystem::path& root, std::string_view path,
                                                   std::string* name = nullptr);

// The file under `root` named by the request path (as received, not yet
// percent-decoded, without the query); nothing outside `root` is ever served.
asio::awaitable<HttpAnswer> serve_static(HttpExchange& exchange, const std::filesystem::path& root,
                                         std::string_view path);

}  // namespace veldra
