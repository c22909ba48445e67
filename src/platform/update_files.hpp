#pragma once
// What the update applier needs from the system: moves that never replace
// anything, flushed folders, file identities, a lock that dies with its
// holder, waits on processes that are not ours, and programs started to
// outlive the applier.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/descriptors.hpp"

namespace veldra::platform {

// renameat2 with RENAME_NOREPLACE: an existing target is an error (EEXIST).
std::error_code move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// renameat2 with RENAME_EXCHANGE: both must exist; they swap in one step.
std::error_code exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b);

// The entry's own identity (links not followed). ENOENT is the only "missing".
struct EntryId {
    dev_t device = 0;
    ino_t inode = 0;
};
std::optional<EntryId> entry_id(const std::filesystem::path& path, std::error_code& ec);

// The identity of the file this process runs, wherever it has been moved.
std::optional<EntryId> current_executable_id(std::error_code& ec);

// Replaces this process with `program`, given `args` (the first one is the
// name it sees) and the same environment. Returns only on failure.
std::error_code exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// An exclusive lock on a folder that is let go when the holder ends, however
// it ends. None (and no error) when someone else holds it.
std::optional<UniqueFd> try_lock_folder(const std::filesystem::path& folder, std::error_code& ec);

// The two ways a lock is held.
enum class FolderLock { Shared, Exclusive };

// Waits until the process `pid` (not necessarily a child) has ended, at most
// `timeout`. True when it has ended or no such process exists.
bool wait_for_process_end(pid_t pid, std::chrono::milliseconds timeout, std::error_code& ec);

}  // namespace veldra::platform
