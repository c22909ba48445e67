#pragma once
// The AI engine's state: its folders, the shipped delivery record with the
// client that downloads its archives, and the status document the interface
// shows.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

class AiManager {
public:
    AiManager(std::filesystem::path runtime_dir, std::filesystem::path ai_root, std::filesystem::path worker_root);

    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
    const std::filesystem::path& ai_root() const { return ai_root_; }
    const std::filesystem::path& worker_root() const { return worker_root_; }

    // Set once at start-up, before any job runs.
    void set_delivery(std::shared_ptr<const AiDelivery> delivery) { delivery_ = std::move(delivery); }
    const std::shared_ptr<const AiDelivery>& delivery() const { return delivery_; }

    void link(const std::shared_ptr<AppState>& app) { status_.link(app); }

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

private:
    std::filesystem::path runtime_dir_;
    std::filesystem::path ai_root_;
    std::filesystem::path worker_root_;
    std::shared_ptr<const AiDelivery> delivery_;
    StatusDocument status_;
    std::mutex downloads_mutex_;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> downloads_;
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
