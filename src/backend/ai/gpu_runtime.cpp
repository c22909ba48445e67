/*
 * Prepares the GPU runtime in the background. prepare looks up the delivery's "cuda" artifact and
 * asks each query candidate for an NVIDIA GPU. When the installed record does not already name
 * that artifact's digest, it downloads and extracts the archive into a fresh staging folder and
 * swaps it in as the install's "gpu" folder, then probes the engine on "cuda". prepare_guarded
 * turns a thrown exception into a failure, and prepare_gpu_runtime maps the resulting Step onto
 * the manager's gpu_resolved and gpu_unusable flags and its status. installed.json is rewritten
 * between steps, so it names a runtime only once that runtime has passed its probe.
 */
#include "backend/ai/gpu_runtime.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "backend/ai/artifact_download.hpp"
#include "backend/ai/pack_archive.hpp"
#include "backend/ai/probe.hpp"
#include "backend/process/worker.hpp"
#include "base/error.hpp"
#include "backend/util/files.hpp"

namespace veldra {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStopped = "Đã dừng.";
constexpr const char* kNoDelivery = "Chưa có cấu hình bộ AI.";
constexpr const char* kIncompatible = "GPU chưa tương thích.";
constexpr const char* kGpuIssue = "Không dùng được GPU; đang dùng CPU.";
// Each query candidate gets at most ten seconds before its run is given up.
constexpr auto kQueryTimeout = std::chrono::seconds(10);

// Ready means the runtime passed its probe. Unavailable means the delivery has no "cuda" artifact
// or no NVIDIA GPU was found. Both settle the GPU flags for the rest of the run.
enum class Outcome { Ready, Unavailable };

// Either an outcome reached on purpose or a failure whose end depends on the token.
using Step = std::expected<Outcome, Error>;

// Walks "artifacts" then "cuda" and returns a static null Json when either level is missing or not
// an object, so callers can hold a reference without checking for absence.
const Json& cuda_artifact(const Json& delivery) {
    static const Json null;
    if (!delivery.is_object()) return null;
    auto artifacts = delivery.find("artifacts");
    if (artifacts == delivery.end() || !artifacts->is_object()) return null;
    auto cuda = artifacts->find("cuda");
    return cuda == artifacts->end() ? null : *cuda;
}

// Same lookup for one key. A non-object or a missing key yields the shared static null.
const Json& member(const Json& object, const char* key) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

// True when some candidate lists an NVIDIA GPU; a cancelled token fails.
asio::awaitable<Result<bool>> find_nvidia_gpu(const AiManager& manager, const CancellationToken& token) {
    // Candidates are tried in order, and a run that fails only moves on to the next one. The first
    // output naming NVIDIA wins; an empty candidate list gives false.
    for (const auto& program : manager.gpu_query_candidates) {
        WorkerRun run;
        run.program = program;
        run.arguments = {"--query-gpu=name", "--format=csv,noheader"};
        run.timeout = kQueryTimeout;
        run.token = token;
        auto output = co_await run_worker(std::move(run));
        if (output && output->find("NVIDIA") != std::string::npos) co_return true;
        // Checked after each run so that a query stopped by cancellation is reported as stopped,
        // not as "no GPU", which would settle the flags as unavailable.
        if (token.is_cancelled()) co_return fail(kStopped);
    }
    co_return false;
}

asio::awaitable<Step> prepare(std::shared_ptr<AiManager> manager, fs::path install_folder, Json record,
                              CancellationToken token) {
    auto delivery = manager->delivery();
    if (!delivery) co_return fail(kNoDelivery);
    const Json& cuda = cuda_artifact(delivery->record);
    // A delivery without a cuda artifact is not an error: the GPU is simply unavailable.
    if (!cuda.is_object()) co_return Outcome::Unavailable;

    auto found = co_await find_nvidia_gpu(*manager, token);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return Outcome::Unavailable;

    manager->set_gpu_progress("downloading_runtime", "Đang tải bộ tăng tốc GPU", std::nullopt, std::nullopt,
                              "bytes");
    const Json& digest = member(cuda, "sha256");
    // The archive is named after the artifact's digest, the same naming the download and
    // delete_archives use.
    const fs::path archive = manager->ai_root() / "downloads" / (text_or_empty(cuda, "sha256") + ".zip");

    // When the record already names this digest, the runtime was extracted earlier, so download
    // and extraction are skipped; the probe below still runs.
    if (!json_equal(member(record, "cuda"), digest)) {
        auto downloaded = co_await manager->run_blocking([manager, delivery, archive, token] {
            return download_ai_artifact({*manager, *delivery, "cuda", archive, token});
        });
        if (!downloaded) co_return fail(std::move(downloaded.error()));

        // A fresh "gpu-" UUID name is the pattern sweep_stale_folders recognises; it leaves such
        // folders alone only while gpu_task_running is set.
        const fs::path staging = manager->ai_root() / ("gpu-" + fresh_uuid());
        const auto drop_staging = [&] { (void)remove_dir_within(staging, manager->ai_root()); };
        const fs::path target = install_folder / "gpu";
        auto extracted =
            co_await install_ai_archive_blocking(manager, archive, staging, "bundle.json", token, true, target);
        if (!extracted) {
            drop_staging();
            co_return fail(std::move(extracted.error()));
        }
        if (token.is_cancelled()) {
            drop_staging();
            co_return fail(kStopped);
        }

        // The earlier runtime and its probe result go before the new one
        // comes in: the record never names a runtime that has not passed
        // its own probe, whenever the process ends.
        if (record.is_object() && (record.contains("gpu") || record.contains("cuda"))) {
            record.erase("gpu");
            record.erase("cuda");
            if (auto written = write_json_atomic(install_folder / "installed.json", record); !written) {
                drop_staging();
                co_return fail(std::move(written.error()));
            }
        }
        // The old gpu folder has to go first, because renaming onto an existing non-empty
        // directory fails.
        if (auto removed = remove_dir_within(target, install_folder); !removed) {
            drop_staging();
            co_return fail(std::move(removed.error()));
        }
        std::error_code ec;
        fs::rename(staging, target, ec);
        if (ec) {
            drop_staging();
            co_return fail(ec.message());
        }
        // From here the record names the new digest but has no "gpu" key until the probe below
        // passes.
        record["cuda"] = digest;
        if (auto written = write_json_atomic(install_folder / "installed.json", record); !written) {
            co_return fail(std::move(written.error()));
        }
    }

    manager->set_gpu_progress("preparing_runtime", "Đang thử model trên GPU", std::nullopt, std::nullopt, "files");
    auto probe = co_await run_ai_probe(*manager, install_folder, "cuda", token);
    if (!probe) co_return fail(worker_error_message(probe.error()));
    const Json& device = member(*probe, "device");
    // A probe that ran but reports another device counts as incompatible, which settles as an
    // error rather than as unavailable.
    if (!device.is_string() || device.get<std::string>() != "cuda") co_return fail(kIncompatible);

    record["gpu"] = std::move(*probe);
    if (auto written = write_json_atomic(install_folder / "installed.json", record); !written) {
        co_return fail(std::move(written.error()));
    }
    std::error_code ignored;
    // The archive is deleted only after a successful probe and record write. On any earlier
    // failure it stays for a later attempt.
    fs::remove(archive, ignored);
    co_return Outcome::Ready;
}

// A throw ends the preparation like any other failure, so the flags still settle.
asio::awaitable<Step> prepare_guarded(std::shared_ptr<AiManager> manager, fs::path install_folder, Json record,
                                      CancellationToken token) {
    try {
        co_return co_await prepare(std::move(manager), std::move(install_folder), std::move(record), std::move(token));
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

}  // namespace

asio::awaitable<void> prepare_gpu_runtime(std::shared_ptr<AiManager> manager, fs::path install_folder, Json record,
                                          CancellationToken gpu_token) {
    const Step step = co_await prepare_guarded(manager, std::move(install_folder), std::move(record), gpu_token);

    // step holds a value only as Ready or Unavailable, so the last branch is reached only by a
    // failure that was not caused by cancelling the GPU token.
    if (step && *step == Outcome::Ready) {
        manager->gpu_resolved = true;
        manager->gpu_unusable = false;
        manager->patch_ai_status(Json{{"gpuAvailable", true}, {"gpuStatus", "ready"}, {"gpuProgress", nullptr}});
    } else if (step && *step == Outcome::Unavailable) {
        // Unavailable is final for this run: choose_device then returns "cpu" without starting
        // another preparation.
        manager->gpu_resolved = true;
        manager->gpu_unusable = true;
        manager->patch_ai_status(Json{{"gpuAvailable", false}, {"gpuStatus", "unavailable"}, {"gpuProgress", nullptr}});
    } else if (gpu_token.is_cancelled()) {
        // Stopped, not refused: a later run may try again.
        manager->patch_ai_status(Json{{"gpuStatus", "paused"}, {"gpuProgress", nullptr}});
    } else {
        if (!step) std::fprintf(stderr, "gpu runtime: %s\n", step.error().full().c_str());
        manager->gpu_resolved = true;
        manager->gpu_unusable = true;
        manager->patch_ai_status(Json{{"gpuStatus", "error"}, {"gpuProgress", nullptr}, {"gpuIssue", kGpuIssue}});
    }
    // The token is emptied before the flag below, so a new preparation never finds an old token
    // still set.
    manager->set_gpu_token(std::nullopt);
    // Last, so whoever waits on it sees the flags and the status settled.
    manager->gpu_task_running = false;
}

}  // namespace veldra
