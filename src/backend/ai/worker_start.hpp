#pragma once
// The AI pack's portable worker, prepared for one engine run: the pack
// installed or confirmed first, then the run built for the chosen device.
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/ai/ai_manager.hpp"
#include "backend/core/cancel.hpp"
#include "backend/process/worker.hpp"

namespace veldra {

struct AiWorkerStart {
    WorkerRun run;
    std::string device;
};

boost::asio::awaitable<Result<AiWorkerStart>> start_ai_worker(std::shared_ptr<AiManager> manager,
                                                              std::filesystem::path request_file,
                                                              std::string device_preference, CancellationToken token);

}  // namespace veldra
