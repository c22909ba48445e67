#pragma once
// The GPU runtime prepared in the background once per run of the backend:
// an NVIDIA GPU looked for, the pack's "cuda" archive installed into the
// pack's "gpu" folder, and the engine probed on the GPU.
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "backend/ai/ai_manager.hpp"
#include "backend/core/cancel.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// Ends in exactly one of "ready", "unavailable", "error" or "paused" (see
// "gpuStatus"), settles the manager's GPU flags, empties its GPU token and
// clears gpu_task_running last.
boost::asio::awaitable<void> prepare_gpu_runtime(std::shared_ptr<AiManager> manager,
                                                 std::filesystem::path install_folder, Json record,
                                                 CancellationToken gpu_token);

}  // namespace veldra
