/*
 * Implements the AI engine's shared state and its start-up loading. Download progress for each
 * archive is stored under one mutex and summed into the status document, while the install and GPU
 * cancellation tokens are kept under a second mutex so cancel_ai_operations can reach both.
 * AsyncLock lets coroutines wait for a single holder: release wakes every waiter, and they race
 * again for the flag. At start-up, load_ai_delivery reads the delivery record, creates its HTTP
 * client and stores both on the manager. When check_installed_ai_pack finds a matching pack, it
 * marks the status ready.
 */
#include "backend/ai/ai_manager.hpp"

#include <regex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/core/app_state.hpp"
#include "backend/core/progress.hpp"
#include "backend/util/files.hpp"

#ifndef VELDRA_AI_DOWNLOAD_BASE
#define VELDRA_AI_DOWNLOAD_BASE "https://downloads.veldaris.example/ai"
#endif

namespace veldra {

// Looks up the named entry under "artifacts". If any level is missing or is not an object,
// `artifact` stays null and nothing fails.
std::string ai_artifact_url(const Json& delivery, std::string_view name) {
    const Json* artifact = nullptr;
    if (delivery.is_object()) {
        auto artifacts = delivery.find("artifacts");
        if (artifacts != delivery.end() && artifacts->is_object()) {
            auto it = artifacts->find(std::string(name));
            if (it != artifacts->end()) artifact = &*it;
        }
    }
    // A non-empty "url" in the entry wins. Otherwise the address is built from parts: revision
    // "r7", name "core" and digest "ab12" give BASE/r7/core-ab12.zip.
    if (artifact && artifact->is_object()) {
        const std::string url = text_or_empty(*artifact, "url");
        if (!url.empty()) return url;
    }
    return std::string(VELDRA_AI_DOWNLOAD_BASE) + "/" + text_or_empty(delivery, "revision") + "/" + std::string(name) +
           "-" + (artifact ? text_or_empty(*artifact, "sha256") : std::string()) + ".zip";
}

AiManager::AiManager(std::filesystem::path runtime_dir, std::filesystem::path ai_root, std::filesystem::path worker_root)
    : runtime_dir_(std::move(runtime_dir)),
      ai_root_(std::move(ai_root)),
      worker_root_(std::move(worker_root)),
      status_(Json{{"device", "cpu"}, {"progress", nullptr}, {"status", "not-installed"}}) {}

// Each archive's byte counts are kept in downloads_ so that archives downloading at the same time
// show as one bar. For example, core at 10 of 100 and model at 30 of 200 give "progress" 40 of
// 300. The GPU runtime is reported on its own and is never part of that sum.
void AiManager::report_ai_download_progress(const std::string& name, std::uint64_t done, std::uint64_t total) {
    if (name == "cuda") {
        set_gpu_progress("downloading_runtime", "Đang tải bộ tăng tốc GPU", static_cast<double>(done),
                         static_cast<double>(total), "bytes");
        return;
    }
    std::uint64_t all_done = 0;
    std::uint64_t all_total = 0;
    {
        // The update and the sum happen under one lock, so another archive's report cannot slip
        // between them.
        std::lock_guard lock(downloads_mutex_);
        downloads_[name] = {done, total};
        for (const auto& [_, entry] : downloads_) {
            all_done += entry.first;
            all_total += entry.second;
        }
    }
    set_ai_progress("downloading_runtime", "Đang tải bộ AI", static_cast<double>(all_done),
                    static_cast<double>(all_total), "bytes");
}

void AiManager::set_ai_progress(std::string_view stage, std::string_view label, std::optional<double> done,
                                std::optional<double> total, std::string_view unit) {
    status_.patch(Json{{"progress", make_progress_record(stage, label, done, total, unit)}});
}

void AiManager::set_gpu_progress(std::string_view stage, std::string_view label, std::optional<double> done,
                                 std::optional<double> total, std::string_view unit) {
    status_.patch(Json{{"gpuProgress", make_progress_record(stage, label, done, total, unit)}});
}

// Each round either takes the flag under the mutex, or queues a fresh Notify and sleeps until
// release or cancellation. It then loops to check the token and try again. A woken waiter that
// loses the race simply queues again.
boost::asio::awaitable<bool> AsyncLock::acquire(const CancellationToken& token) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        if (token.is_cancelled()) co_return false;
        auto wake = std::make_shared<Notify>(ex);
        {
            std::lock_guard lock(mutex_);
            if (!held_) {
                held_ = true;
                co_return true;
            }
            waiters_.push_back(wake);
        }
        // Only wake-ups race here: the lock itself is taken under the mutex.
        co_await (wake->wait() || token.cancelled());
        // The waiter leaves the queue whether it was woken or cancelled. release only copies the
        // list, so removal is left to each waiter.
        std::lock_guard lock(mutex_);
        waiters_.remove(wake);
    }
}

// Every queued waiter is woken, not just one; all but the one that wins acquire queue again. The
// notifications go out on a copy, outside the mutex, so a waiter that resumes at once can take the
// mutex to remove itself.
void AsyncLock::release() {
    std::list<std::shared_ptr<Notify>> waiters;
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        waiters = waiters_;
    }
    for (const auto& w : waiters) w->notify();
}

void AiManager::link(const std::shared_ptr<AppState>& app) {
    app_ = app;
    status_.link(app);
}

CancellationToken AiManager::shutdown_token() const {
    // When no app is linked, this is a fresh token that is not tied to the backend's shutdown.
    if (auto app = app_.lock()) return app->shutdown;
    return CancellationToken();
}

void AiManager::cancel_ai_operations() {
    // The tokens are read under the same lock the setters take, so a token being replaced is
    // either cancelled or not seen at all.
    std::lock_guard lock(tokens_mutex_);
    if (gpu_token_) gpu_token_->cancel();
    if (install_token_) install_token_->cancel();
}

void AiManager::fall_back_to_cpu() {
    // Both flags stay set for the rest of this run. The status switches back to cpu and shows a
    // notice to the user.
    gpu_resolved.exchange(true);
    gpu_unusable.exchange(true);
    patch_ai_status(Json{{"device", "cpu"}, {"gpuIssue", "Không dùng được GPU; đang dùng CPU."}});
}

void AiManager::set_install_token(std::optional<CancellationToken> token) {
    std::lock_guard lock(tokens_mutex_);
    install_token_ = std::move(token);
}

void AiManager::set_gpu_token(std::optional<CancellationToken> token) {
    std::lock_guard lock(tokens_mutex_);
    gpu_token_ = std::move(token);
}

void AiManager::clear_downloads() {
    std::lock_guard lock(downloads_mutex_);
    downloads_.clear();
}

void AiManager::set_download(const std::string& name, std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(downloads_mutex_);
    downloads_[name] = {done, total};
}

namespace {

// The error-code overload treats a path that cannot be examined as not a file, instead of
// throwing.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

bool valid_ai_revision(const std::string& revision) {
    // This check runs before the revision becomes a folder name. No slash or dot can pass, so it
    // names exactly one folder directly under ai_root.
    static const std::regex kRevision("^[a-z0-9-]{1,80}$");
    return std::regex_match(revision, kRevision);
}

Result<InstalledAiPack> check_installed_ai_pack(const AiManager& manager, const Json& delivery) {
    const std::string revision = text_or_empty(delivery, "revision");
    if (!valid_ai_revision(revision)) return fail("Phiên bản AI không hợp lệ.");
    // A missing or unreadable installed.json fails with the reader's own error.
    InstalledAiPack pack{manager.ai_root() / revision, Json()};
    auto record = read_json_file(pack.folder / "installed.json");
    if (!record) return fail(std::move(record.error()));
    pack.record = std::move(*record);
    // The pack is current only when its recorded revision and its core and model digests equal the
    // delivery's, and both the interpreter and the worker script exist.
    const bool matches =
        json_equal(json_at(pack.record, {"revision"}), json_at(delivery, {"revision"})) &&
        json_equal(json_at(pack.record, {"core"}), json_at(delivery, {"artifacts", "core", "sha256"})) &&
        json_equal(json_at(pack.record, {"model"}), json_at(delivery, {"artifacts", "model", "sha256"})) &&
        is_file(pack.folder / kAiInterpreter) && is_file(pack.folder / "engine/ai/portable_worker.py");
    if (!matches) return fail("Bộ AI cần cập nhật.");
    return pack;
}

Status load_ai_delivery(AiManager& manager) {
    const auto path = manager.runtime_dir() / "ai-delivery.json";
    std::error_code ec;
    // symlink_status counts a dangling link as present, and that case then fails at the read. A
    // missing file, or one whose status cannot be read, is not an error and leaves no delivery
    // set.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
    auto record = read_json_file(path);
    if (!record) return fail(std::move(record.error()));
    auto client = platform::HttpClient::create();
    if (!client) return fail(std::move(client.error()));
    // The delivery is stored even when no pack is installed, so a later install can use its record
    // and client.
    auto delivery = std::make_shared<AiDelivery>(AiDelivery{std::move(*record), std::move(*client)});
    manager.set_delivery(delivery);
    // An absent or outdated pack is not a failure here; the status just stays as it was.
    if (auto installed = check_installed_ai_pack(manager, delivery->record)) {
        // GPU use is offered when the installed record holds "cuda" as a string. The device still
        // starts as cpu.
        const Json& cuda = json_at(installed->record, {"cuda"});
        manager.patch_ai_status(Json{{"device", "cpu"},
                                     {"gpuAvailable", cuda.is_string()},
                                     {"revision", json_at(delivery->record, {"revision"})},
                                     {"status", "ready"}});
    }
    return {};
}

}  // namespace veldra
