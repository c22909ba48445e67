#pragma once
// Installing the AI pack named by the delivery record, or confirming the
// installed one, and choosing the device the engine runs on.
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/ai/ai_manager.hpp"
#include "backend/core/cancel.hpp"
#include "base/error.hpp"

namespace veldra {

struct AiInstall {
    std::filesystem::path folder;
    std::string device;  // "cpu" or "cuda"
};

// One install at a time: waits for the install lock (or for `token`), runs
// the install and shows its failure in the status. `device` "cpu" never uses
// the GPU; anything else lets a ready GPU be used.
boost::asio::awaitable<Result<AiInstall>> run_ai_install_job(std::shared_ptr<AiManager> manager, std::string device,
                                                             CancellationToken token);

// The install started by the interface: runs the job with the backend's
// shutdown token; its outcome is in the status.
boost::asio::awaitable<void> ai_install_task(std::shared_ptr<AiManager> manager, std::string device);

}  // namespace veldra
