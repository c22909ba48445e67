#pragma once
// A lock on a folder taken through a file inside it, on the open file
// itself: a child that inherits the descriptor holds the same lock, and a
// holder turns it from shared into exclusive, or back, in one step (a
// refused change leaves the lock as it was). Nothing is ever free between a
// holder and the child it hands the lock to.
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/descriptors.hpp"
#include "platform/update_files.hpp"

namespace veldra::platform {

// The descriptor number an inherited gate has in the child.
inline constexpr int kInheritedGateFd = 4;

class FolderGate {
public:
    // Opens (creating it when missing) `folder`/`name`, holding nothing yet.
    // A folder the user cannot write still yields a gate when the file is
    // there, which can then only be held shared. A link is refused.
    static std::optional<FolderGate> open(const std::filesystem::path& folder, const char* name, std::error_code& ec);

    // The gate this process was handed at descriptor `kInheritedGateFd`,
    // when that descriptor is `folder`/`name` itself; it stops being
    // inherited further. None otherwise, leaving the descriptor alone.
    static std::optional<FolderGate> inherited(const std::filesystem::path& folder, const char* name);

    // Takes or changes the lock without waiting: false (no error) while
    // another open file holds it the other way, the lock then unchanged.
    bool try_take(FolderLock kind, std::error_code& ec);

    // As `try_take`, trying every 10 ms until `limit` (none: no limit).
    // `on_wait` is called once, when the first try finds it held.
    bool take(FolderLock kind, std::optional<std::chrono::milliseconds> limit, const std::function<void()>& on_wait,
              std::error_code& ec);

    // Lets go of the lock for every holder of this open file.
    void release();

    int descriptor() const { return fd_.get(); }

private:
    explicit FolderGate(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Replaces this process with `program` as `exec_program` does, the gate
// handed over at `kInheritedGateFd`.
std::error_code exec_program_with_gate(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       const FolderGate& gate);

}  // namespace veldra::platform
