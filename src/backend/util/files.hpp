#pragma once
// File helpers that confine work to the folders it belongs to and replace
// files atomically.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

namespace fs = std::filesystem;

// The most a JSON record read by name may hold.
inline constexpr std::size_t kJsonFileLimit = std::size_t{8} << 20;
inline constexpr const char* kFileTooLarge = "File too large";

// Reads a whole regular file of at most `limit` bytes. The name is opened
// without waiting, so a FIFO or a device there cannot hold the reader: a
// folder fails as "Is a directory", anything else that is no regular file
// as "Invalid argument", a larger file with kFileTooLarge, and what cannot
// be opened with the system's text.
Result<std::string> read_whole_file(const fs::path& path, std::size_t limit);

// Reads a whole file as read_whole_file does, drops a leading UTF-8
// byte-order mark, parses JSON.
Result<Json> read_json_file(const fs::path& path, std::size_t limit = kJsonFileLimit);

// A file another program left for us: opened without following a link and
// without waiting (a FIFO or device would hold the reader), it must be a
// regular file of at most `limit` bytes. "File kết quả không hợp lệ." or
// "File kết quả quá lớn." otherwise; a missing file gives the system's text.
inline constexpr const char* kWorkerFileRefused = "File kết quả không hợp lệ.";
inline constexpr const char* kWorkerFileTooLarge = "File kết quả quá lớn.";
Result<std::string> read_worker_file(const fs::path& path, std::size_t limit);
// read_json_file's reading of such a file.
Result<Json> read_worker_json(const fs::path& path, std::size_t limit);

// Replaces a file in place, for a program that reads it by name. What a run
// left under the name other than a file or a folder (a FIFO, a link) is
// removed first: opening it would wait or write elsewhere.
Status write_plain_file(const fs::path& path, std::string_view bytes);

// Writes bytes to a temporary file beside the target, flushes it to disk and
// renames it over the target.
Status atomic_write(const fs::path& path, std::string_view bytes);
Status write_json_atomic(const fs::path& path, const Json& value);

// The path with every link and "." or ".." resolved; fails with the
// system's text when it does not exist.
Result<fs::path> canonical_path(const fs::path& path);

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
