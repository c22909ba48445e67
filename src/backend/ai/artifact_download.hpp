#pragma once
// One archive of the AI pack brought into the downloads folder, verified
// against the size and digest of the delivery record: reused when already
// there, resumed from its partial file, retried on transient failures.
#include <chrono>
#include <filesystem>
#include <string>

#include "backend/ai/ai_manager.hpp"
#include "backend/core/cancel.hpp"
#include "base/error.hpp"

namespace veldra {

struct ArtifactDownload {
    AiManager& manager;
    const AiDelivery& delivery;
    std::string name;  // "core", "model" or "cuda"
    // ".../downloads/<sha256>.zip"; the partial file is "<sha256>.zip.part".
    std::filesystem::path archive;
    CancellationToken token;
    // Attempt n waits n times this first.
    std::chrono::milliseconds retry_wait{500};
};

// Blocks until the archive is in place or the download failed; run it on
// the blocking pool.
Status download_ai_artifact(const ArtifactDownload& job);

}  // namespace veldra
