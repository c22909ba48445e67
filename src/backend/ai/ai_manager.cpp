#include "backend/ai/ai_manager.hpp"

namespace veldra {

AiManager::AiManager(std::filesystem::path runtime_dir, std::filesystem::path ai_root, std::filesystem::path worker_root)
    : runtime_dir_(std::move(runtime_dir)),
      ai_root_(std::move(ai_root)),
      worker_root_(std::move(worker_root)),
      status_(Json{{"device", "cpu"}, {"progress", nullptr}, {"status", "not-installed"}}) {}

}  // namespace veldra
