#pragma once
// File helpers that confine work to the folders it belongs to and replace
// files atomically.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/util/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

namespace fs = std::filesystem;

// Reads a whole file, drops a leading UTF-8 byte-order mark, parses JSON.
Result<Json> read_json_file(const fs::path& path);

// Writes bytes to a temporary file beside the target, flushes it to disk and
// renames it over the target.
Status atomic_write(const fs::path& path, std::string_view bytes);
Status write_json_atomic(const fs::path& path, const Json& value);

// A relative path with forward slashes and only ordinary names.
Result<std::string> safe_relative_path(std::string_view text);

// Recursive delete of `folder`, refused unless it lies strictly inside `root`.
Status remove_dir_within(const fs::path& folder, const fs::path& root);

// Total bytes of the files under a folder; links are skipped; missing is 0.
Result<std::uint64_t> folder_size(const fs::path& folder);

enum class UploadKind { Media, ReferencePack };

// An uploaded file's path inside library/uploads, after checking its name.
Result<fs::path> check_upload_file(const fs::path& library, std::string_view name, UploadKind kind);

// The one reference source of a request body: {"audio"|"package"|"youtube", "prepareOnGpu"}.
Result<Json> parse_reference_selection(const fs::path& library, const Json& body);

// A YouTube link in normalised form.
Result<std::string> check_youtube_url(std::string_view text);

// A new random version-4 UUID, hyphenated lower-case text.
std::string fresh_uuid();

// Current Unix time in milliseconds.
std::uint64_t now_ms();

}  // namespace veldra
