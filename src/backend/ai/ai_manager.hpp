#pragma once
// The AI engine's state: its folders and the status document the interface
// shows. Installs, probes and GPU work extend this.
#include <filesystem>
#include <memory>

#include "backend/core/status_document.hpp"
#include "backend/util/json.hpp"

namespace veldra {

class AiManager {
public:
    AiManager(std::filesystem::path runtime_dir, std::filesystem::path ai_root, std::filesystem::path worker_root);

    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
    const std::filesystem::path& ai_root() const { return ai_root_; }
    const std::filesystem::path& worker_root() const { return worker_root_; }

    void link(const std::shared_ptr<AppState>& app) { status_.link(app); }

    // A copy of the status document.
    Json ai_status_snapshot() const { return status_.snapshot(); }
    // Merges the patch's top-level keys, then broadcasts the new state.
    void patch_ai_status(const Json& patch) { status_.patch(patch); }

private:
    std::filesystem::path runtime_dir_;
    std::filesystem::path ai_root_;
    std::filesystem::path worker_root_;
    StatusDocument status_;
};

}  // namespace veldra
