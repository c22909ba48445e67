#pragma once
// The backend's record of release updates: the status the interface shows,
// the release the last check verified, the staged update folder, and the one
// update operation (a check or a download) that may run at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "backend/core/cancel.hpp"
#include "backend/core/status_document.hpp"
#include "backend/updates/release.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"
#include "platform/process.hpp"
#include "platform/version/version.hpp"

namespace veldra {

inline constexpr const char* kAppVersion = kVersionText;
// Set by the shell for its backend when this copy cannot hold its share of
// the application folder: why it refuses updates.
inline constexpr const char* kUpdateRefusedVariable = "VELDRA_UPDATE_REFUSED";

struct UpdateControllerOptions {
    // None: this build has no updates.
    std::optional<ReleaseService> service = built_in_release_service();
    // How long "applying" waits for the shell to take over before it counts
    // as failed and goes back to "ready".
    std::chrono::milliseconds apply_timeout{60000};
    // Silence a package transfer survives; shorter only in tests.
    std::chrono::milliseconds download_stall_timeout = kReleaseStallTimeout;
    // Why this copy refuses to install updates, shown in its status; the
    // backend takes it from its shell (kUpdateRefusedVariable).
    std::optional<std::string> install_refusal;
};

class UpdateController : public std::enable_shared_from_this<UpdateController> {
public:
    UpdateController(std::filesystem::path app_root, std::filesystem::path data_home,
                     UpdateControllerOptions options = {});

    const std::filesystem::path& app_root() const { return app_root_; }
    const std::filesystem::path& data_home() const { return data_home_; }
    const std::optional<ReleaseService>& release_service() const { return options_.service; }
    std::chrono::milliseconds download_stall_timeout() const { return options_.download_stall_timeout; }

    // Set once after the shared state exists; the link does not keep it alive.
    void link(const std::shared_ptr<AppState>& app);
    std::shared_ptr<AppState> app() const { return app_.lock(); }

    // Where the check task and the wait for the shell run: this pool when
    // set, else the linked state's.
    void set_blocking_pool(std::shared_ptr<boost::asio::thread_pool> pool);
    std::shared_ptr<boost::asio::thread_pool> blocking_pool() const;

    Json update_status_snapshot() const { return status_.snapshot(); }
    // "lastResult" read again when the file has changed since: an applier
    // that refused to run because this copy holds the folder writes its
    // outcome while this copy runs. Never under the store lock.
    void refresh_last_result();
    // Merges the patch's top-level keys, then broadcasts the new state. A
    // copy that refuses updates keeps its reason where no other error stands.
    void patch_update_status(const Json& patch);

    // Starts a release check in the background; refused in "ready" or
    // "applying" and while an operation runs.
    Status start_update_check();
    // A fresh token for the one operation, or "Đang xử lý cập nhật.".
    Result<CancellationToken> begin_update_operation();
    // The operation that began ends: the slot is free again.
    void end_update_operation();
    // Cancels the running operation, if any; its slot stays until it ends.
    void cancel_update_operation();

    // The whole record the last check verified as newer.
    std::optional<Json> verified_release() const;
    void set_verified_release(std::optional<Json> record);
    std::optional<std::filesystem::path> staged_folder() const;
    void set_staged_folder(std::filesystem::path folder);

    // Playback paused, no track of the library busy, the AI idle. Takes the
    // store lock: call it off the async runtime.
    bool can_apply_update() const;
    // Hands the staged folder to the shell ("apply_update") when safe.
    Status request_update_apply(const std::filesystem::path& staged);
    // Applies a staged update, or starts downloading the verified release.
    Status start_update_download();

private:
    // The shell never answered: back to "ready" unless a newer apply began.
    void apply_timed_out(std::uint64_t generation);
    friend boost::asio::awaitable<void> watch_update_apply(std::weak_ptr<UpdateController> controller,
                                                           std::uint64_t generation, CancellationToken shutdown,
                                                           std::chrono::milliseconds timeout);

    std::filesystem::path app_root_;
    std::filesystem::path data_home_;
    UpdateControllerOptions options_;
    // What "lastResult" was read from: the file's identity and time, taken
    // before the file is read.
    std::mutex last_result_mutex_;
    std::optional<std::pair<std::uint64_t, std::filesystem::file_time_type>> last_result_stamp_;
    StatusDocument status_;
    std::weak_ptr<AppState> app_;

    mutable std::mutex pool_mutex_;
    std::shared_ptr<boost::asio::thread_pool> pool_;
    mutable std::mutex operation_mutex_;
    std::optional<CancellationToken> operation_token_;
    mutable std::mutex release_mutex_;
    std::optional<Json> verified_release_;
    mutable std::mutex staged_mutex_;
    std::optional<std::filesystem::path> staged_folder_;
    // Makes the "applying" test and set one step; never taken under the store lock.
    std::mutex apply_mutex_;
    std::uint64_t apply_generation_ = 0;
};

std::shared_ptr<UpdateController> new_update_controller(const std::filesystem::path& app_root,
                                                        const std::filesystem::path& data_home,
                                                        UpdateControllerOptions options = {});

}  // namespace veldra
