#pragma once
// The AI engine's state: its folders and the status document the interface
// shows. Installs, probes and GPU work extend this.
#include <filesystem>
#include <memory>
#include <mutex>

#include "backend/util/json.hpp"

namespace veldra {

struct AppState;

class AiManager {
public:
    AiManager(std::filesystem::path runtime_dir, std::filesystem::path ai_root, std::filesystem::path worker_root);

    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
    const std::filesystem::path& ai_root() const { return ai_root_; }
    const std::filesystem::path& worker_root() const { return worker_root_; }

    // Set once after the shared state exists; used only to broadcast changes.
    void link(const std::shared_ptr<AppState>& app) { app_ = app; }

    // A copy of the status document.
    Json ai_status_snapshot() const;
    // Merges the patch's top-level keys, then broadcasts the new state.
    void patch_ai_status(const Json& patch);

private:
    std::filesystem::path runtime_dir_;
    std::filesystem::path ai_root_;
    std::filesystem::path worker_root_;
    mutable std::mutex status_mutex_;
    Json status_;
    std::weak_ptr<AppState> app_;
};

}  // namespace veldra
