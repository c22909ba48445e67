#pragma once
// File primitives the rest of the program needs beyond std::filesystem.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/descriptors.hpp"

namespace veldra::platform {

// Creates or truncates `path`, writes all bytes and flushes them to disk.
std::error_code write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Flushes a file's bytes, or a folder's entries, to disk.
std::error_code sync_to_disk(const std::filesystem::path& path);

// Copies `from` into the new file `to` (an existing one is an error) with
// permission bits `mode`. Both are held close-on-exec, so a program started
// meanwhile keeps no descriptor that would make `to` busy once it is run.
std::error_code copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                 unsigned mode);

// Renames over an existing target, then flushes the folder entry to disk.
std::error_code rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Adds up the sizes of the regular files in `folder` and every folder below
// it into `total`. Each folder is opened relative to the one above, so no
// whole path is ever built and a tree of any depth is walked in little
// memory; links are neither counted nor followed, and entries that vanish
// during the walk are passed over.
std::error_code tree_file_bytes(const std::filesystem::path& folder, std::uint64_t& total);

// Opens the folder that holds `relative` (names joined by "/") below the open
// folder `root`, making missing folders (0755) one at a time; `leaf` gets
// the last name. A link on the way is refused, never followed, so nothing
// planted in the tree can redirect a write outside it.
UniqueFd open_parent_beneath(const UniqueFd& root, std::string_view relative, std::string& leaf,
                             std::error_code& ec);

// Writes `bytes` as the file `name` in `folder`, flushed, in place of
// whatever stands at that name but a folder: a file, a link or a FIFO there
// is replaced, never written through nor waited on. The folder is opened
// without following a link at its own name, and everything after goes
// through that descriptor, so a folder swapped for a link is refused. The
// bytes go to a new file of a fresh name first, renamed over `name`.
std::error_code replace_file_in_folder(const std::filesystem::path& folder, std::string_view name,
                                       std::string_view bytes);

// Writes every byte, repeating short and interrupted writes.
std::error_code write_all(int fd, const char* data, std::size_t size);

// Has the system start writing a growing file to disk a stretch at a time,
// so the flush at its end has little left to wait for.
class Writeback {
public:
    // The file is `size` bytes long now, all of them already on their way.
    void restart(std::uint64_t size) { started_ = size; }
    // The file has grown to `size` bytes.
    void grown(int fd, std::uint64_t size);

private:
    std::uint64_t started_ = 0;
};

// True when the path itself (links not followed) is a symbolic link.
bool is_link(const std::filesystem::path& path);

// The operating system's text for an error code, or for an errno value.
std::string error_text(const std::error_code& ec);
std::string error_text(int err);

}  // namespace veldra::platform
