#pragma once
// One running copy per application identifier and user: a lock file and a
// Unix socket in the user's runtime folder. A later launch hands its
// arguments to the first copy and ends.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/descriptors.hpp"

namespace veldra::platform {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string working_folder;
};

// "XDG_RUNTIME_DIR" when set, else a private folder under /tmp made for
// this user (created 0700; refused when it is a link or someone else's).
Result<std::filesystem::path> user_runtime_folder();

// `folder`, created 0700 when missing (its parent must exist); refused when
// it is a symbolic link, not a folder, not owned by this user, or open to
// group or others in any way.
Result<std::filesystem::path> checked_private_folder(const std::filesystem::path& folder);

class InstanceGuard;

struct InstanceClaim {
    // Held by the first copy for its whole life; empty for a later launch
    // whose arguments reached the first copy.
    std::unique_ptr<InstanceGuard> guard;
};

// Claims `identifier` in `runtime_folder`. The first copy gets a guard whose
// own thread calls `on_second` for every later launch of the same user
// (checked with SO_PEERCRED); a later launch sends `args` and
// `working_folder` to the first copy and gets an empty claim. Fails when
// neither works (the first copy does not answer within a few seconds).
// `retry_for` bounds how long a later launch waits for a first copy that
// holds the lock but is not listening yet.
// The later launch waits until `on_second` has returned, so it should hand
// the launch on rather than do the work; it must not destroy the guard.
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& runtime_folder, std::string_view identifier,
                                            const std::vector<std::string>& args,
                                            const std::string& working_folder,
                                            std::function<void(SecondLaunch)> on_second,
                                            std::chrono::milliseconds retry_for = std::chrono::seconds(5));

// While no copy holds `identifier`, a shared hold on its lock: a copy that
// starts meanwhile waits (within its `retry_for`) until the hold is let go.
// None (and no error) when a copy runs; the running copy is left as it is.
std::optional<UniqueFd> hold_idle_instance(const std::filesystem::path& runtime_folder, std::string_view identifier,
                                           std::error_code& ec);

// Destroying the guard stops its thread, removes the socket and releases
// the lock; the lock file stays (removing it would race a third copy).
class InstanceGuard {
public:
    virtual ~InstanceGuard() = default;
};

}  // namespace veldra::platform
