#pragma once
// The AI engine's state: its folders, the shipped delivery record with the
// client that downloads its archives, and the status document the interface
// shows.
#include <atomic>
#include <cstdint>
#include <list>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/core/cancel.hpp"
#include "backend/core/status_document.hpp"
#include "backend/util/json.hpp"
#include "platform/http_client.hpp"

namespace veldra {

// "ai-delivery.json" as read, with the client for its archives.
struct AiDelivery {
    Json record;
    std::shared_ptr<platform::HttpClient> client;
};

// The pack's interpreter, relative to its folder.
inline constexpr const char* kAiInterpreter = "python/bin/python3";

// A revision is 1 to 80 of lower-case ASCII letters, digits and "-".
bool valid_ai_revision(const std::string& revision);

// Where an archive comes from when the delivery record names no "url" for
// it: a build setting joined with the revision, the name and the digest.
std::string ai_artifact_url(const Json& delivery, std::string_view name);

// One holder at a time; waiting can be given up through a token.
class AsyncLock {
public:
    // True once held; false when `token` was cancelled first.
    boost::asio::awaitable<bool> acquire(const CancellationToken& token);
    void release();

private:
    std::mutex mutex_;
    bool held_ = false;
    std::list<std::shared_ptr<Notify>> waiters_;
};

class AiManager {
public:
    AiManager(std::filesystem::path runtime_dir, std::filesystem::path ai_root, std::filesystem::path worker_root);

    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
    const std::filesystem::path& ai_root() const { return ai_root_; }
    const std::filesystem::path& worker_root() const { return worker_root_; }

    // Set once at start-up, before any job runs.
    void set_delivery(std::shared_ptr<const AiDelivery> delivery) { delivery_ = std::move(delivery); }
    const std::shared_ptr<const AiDelivery>& delivery() const { return delivery_; }

    void link(const std::shared_ptr<AppState>& app);
    // The backend's shutdown token when linked, else a token of its own.
    CancellationToken shutdown_token() const;

    // Blocking work (downloads, extraction) runs here; set once at start-up.
    void set_blocking_pool(std::shared_ptr<boost::asio::thread_pool> pool) { blocking_ = std::move(pool); }
    template <class F>
    auto run_blocking(F work) -> boost::asio::awaitable<decltype(work())> {
        co_return co_await boost::asio::co_spawn(
            *blocking_, [work = std::move(work)]() -> boost::asio::awaitable<decltype(work())> { co_return work(); },
            boost::asio::use_awaitable);
    }
    boost::asio::any_io_executor blocking_executor() const { return blocking_->get_executor(); }

    // Where the GPU is looked for, in order: programs that print the GPU names.
    std::vector<std::filesystem::path> gpu_query_candidates{"/usr/bin/nvidia-smi", "nvidia-smi"};

    // A copy of the status document.
    Json ai_status_snapshot() const { return status_.snapshot(); }
    // Merges the patch's top-level keys, then broadcasts the new state.
    void patch_ai_status(const Json& patch) { status_.patch(patch); }

    // Byte progress of one archive: "cuda" goes to "gpuProgress", the
    // others are summed into "progress".
    void report_ai_download_progress(const std::string& name, std::uint64_t done, std::uint64_t total);
    void set_ai_progress(std::string_view stage, std::string_view label, std::optional<double> done,
                         std::optional<double> total, std::string_view unit);
    void set_gpu_progress(std::string_view stage, std::string_view label, std::optional<double> done,
                          std::optional<double> total, std::string_view unit);
    // The pack downloads of the current install.
    void clear_downloads();
    void set_download(const std::string& name, std::uint64_t done, std::uint64_t total);

    // Cancels the GPU preparation's token, then the install's, when present.
    void cancel_ai_operations();
    // A run on the GPU did not work: the GPU is not used again in this run.
    void fall_back_to_cpu();

    // One install at a time, for its whole run.
    AsyncLock install_lock;
    void set_install_token(std::optional<CancellationToken> token);
    void set_gpu_token(std::optional<CancellationToken> token);

    // The GPU question for this run of the backend.
    std::atomic<bool> gpu_resolved{false};
    std::atomic<bool> gpu_unusable{false};
    std::atomic<bool> gpu_task_running{false};

private:
    std::filesystem::path runtime_dir_;
    std::filesystem::path ai_root_;
    std::filesystem::path worker_root_;
    std::shared_ptr<const AiDelivery> delivery_;
    std::weak_ptr<AppState> app_;
    std::shared_ptr<boost::asio::thread_pool> blocking_;
    StatusDocument status_;
    std::mutex downloads_mutex_;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> downloads_;
    std::mutex tokens_mutex_;
    std::optional<CancellationToken> install_token_;
    std::optional<CancellationToken> gpu_token_;
};

struct InstalledAiPack {
    std::filesystem::path folder;
    Json record;  // "installed.json"
};

// The pack installed for the delivery record's revision, when its record
// matches the delivery's archives and its interpreter and worker are there.
Result<InstalledAiPack> check_installed_ai_pack(const AiManager& manager, const Json& delivery);

// Start-up: reads "ai-delivery.json" from the runtime folder when it exists,
// with the client for its downloads, and marks an installed pack ready. A
// delivery file that cannot be read or a client that cannot be made fails.
Status load_ai_delivery(AiManager& manager);

}  // namespace veldra
