#pragma once
// The verified release's package: downloaded with resumable Range requests,
// proved by its size and SHA-256, and staged in a new "updates/install-<uuid>"
// folder that the shell's update helper takes over.
#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "backend/core/cancel.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

class UpdateController;

// Progress is published no more often than this: each publish is a state broadcast.
inline constexpr std::chrono::milliseconds kUpdateProgressEvery{150};

// The download operation started by start_update_download, holding its
// token: downloads and stages, then hands the staged folder to the shell when
// that is safe. Its outcome is the update status.
boost::asio::awaitable<void> run_update_download_job(std::shared_ptr<UpdateController> controller, Json record,
                                                     CancellationToken token);

// Downloads, verifies and stages the package of `record` (the whole signed
// release record); the staged folder, or the first failure's message.
boost::asio::awaitable<Result<std::filesystem::path>> download_update_package(
    std::shared_ptr<UpdateController> controller, Json record, CancellationToken token);

}  // namespace veldra
