#pragma once
// Multipart uploads streamed to library/uploads.
#include <cstdint>
#include <filesystem>

#include "backend/api/http.hpp"

namespace veldra {

enum class UploadRoute { Media, Reference };

// One uploaded file may have at most this many bytes.
inline constexpr std::uint64_t kUploadFileLimit = 1'073'741'824;

// Stores the one file of the request; answers {"mediaId": <stored name>}.
// The file is written under a temporary name and gets its own only once
// complete; on failure nothing is left in "uploads".
asio::awaitable<Result<Json>> receive_upload(HttpExchange& exchange, const std::filesystem::path& library,
                                             UploadRoute route, std::uint64_t file_limit = kUploadFileLimit);

// Removes what uploads cut short by a crash left in `uploads`: files are
// written under a hidden temporary name and renamed only once complete.
void sweep_partial_uploads(const std::filesystem::path& uploads);

}  // namespace veldra
