#include "backend/ai/ai_manager.hpp"

#include "backend/core/snapshot.hpp"

namespace veldra {

AiManager::AiManager(std::filesystem::path runtime_dir, std::filesystem::path ai_root, std::filesystem::path worker_root)
    : runtime_dir_(std::move(runtime_dir)),
      ai_root_(std::move(ai_root)),
      worker_root_(std::move(worker_root)),
      status_(Json{{"device", "cpu"}, {"progress", nullptr}, {"status", "not-installed"}}) {}

Json AiManager::ai_status_snapshot() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void AiManager::patch_ai_status(const Json& patch) {
    {
        std::lock_guard lock(status_mutex_);
        merge_json_object(status_, patch);
    }
    if (auto app = app_.lock()) broadcast_state(*app);
}

}  // namespace veldra
