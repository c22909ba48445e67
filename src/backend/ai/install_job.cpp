/*
 * Runs the install of the AI pack under the manager's install lock, sweeping stale working folders
 * first. Unless check_installed_ai_pack accepts an existing install, the core and model archives
 * are downloaded side by side and extracted into a "staging-" folder with ffmpeg placed in it.
 * That folder is swapped in for the revision folder, with any old one kept as a ".previous-"
 * backup, then probed on the CPU and recorded in installed.json; a failure after the swap puts the
 * old folder back. choose_device then picks the engine's device and may start the background GPU
 * preparation, after which downloaded archives and earlier revision folders are deleted.
 */
#include "backend/ai/install_job.hpp"

#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/ai/artifact_download.hpp"
#include "backend/ai/gpu_runtime.hpp"
#include "backend/ai/pack_archive.hpp"
#include "backend/ai/probe.hpp"
#include "backend/util/files.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kStopped = "Đã dừng.";

// Returns 0 when the size is missing or not an unsigned number; that 0 is the total the initial
// download progress shows.
std::uint64_t declared_bytes(const Json& delivery, const char* name) {
    const Json& bytes = json_at(delivery, {"artifacts", name, "bytes"});
    return bytes.is_number_unsigned() ? bytes.get<std::uint64_t>() : 0;
}

fs::path archive_path(const AiManager& manager, const Json& delivery, const char* name) {
    return manager.ai_root() / "downloads" / (text_or_empty(json_at(delivery, {"artifacts", name}), "sha256") + ".zip");
}

// True when `text` is a UUID as fresh_uuid writes it: 8-4-4-4-12 lower-case
// hexadecimal digits.
bool is_uuid_text(std::string_view text) {
    // Example: "0123abcd-0000-4000-8000-00000000beef" passes. Any upper-case hex digit, or a
    // hyphen outside positions 8, 13, 18 and 23, fails.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The working folders an install ("staging-" UUID, revision ".previous-"
// UUID) and a GPU preparation ("gpu-" UUID) name below the AI root.
bool is_working_folder(std::string_view name, bool gpu) {
    // The UUID follows the 4-character "gpu-" or the 8-character "staging-" prefix, so these names
    // are exactly 40 and 44 characters long.
    if (gpu) return name.starts_with("gpu-") && is_uuid_text(name.substr(4));
    if (name.starts_with("staging-") && is_uuid_text(name.substr(8))) return true;
    constexpr std::string_view kPrevious = ".previous-";
    // The part before ".previous-" must itself be a valid revision, so a backup left by
    // install_ai_pack's swap matches and other names with that infix do not.
    const auto at = name.find(kPrevious);
    return at != std::string_view::npos && valid_ai_revision(std::string(name.substr(0, at))) &&
           is_uuid_text(name.substr(at + kPrevious.size()));
}

// Leftovers of an install or GPU preparation that ended with the process.
// Runs under the install lock; a GPU folder is left while a preparation
// runs. A revision may be named like a working folder: its pack stays.
void sweep_stale_folders(const AiManager& manager, const std::string& revision) {
    std::error_code ec;
    std::vector<fs::path> stale;
    // Read once before the walk. While a preparation runs, its "gpu-" staging folder lives here
    // and must survive.
    const bool gpu_running = manager.gpu_task_running.load();
    // An unreadable root leaves ec set and the loop empty; the sweep is best effort, and removal
    // failures are ignored.
    for (const auto& entry : fs::directory_iterator(manager.ai_root(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name == revision) continue;
        if (is_working_folder(name, false) || (!gpu_running && is_working_folder(name, true))) {
            stale.push_back(entry.path());
        }
    }
    // Folders are collected first and removed after, so the directory is not changed while it is
    // being iterated.
    for (const auto& folder : stale) (void)remove_dir_within(folder, manager.ai_root());
}

// Packs of earlier revisions, once the current one is in place: only folders
// named as a revision whose own "installed.json" says they were installed
// as that revision, so nothing the system did not put there is touched.
void remove_earlier_revisions(const AiManager& manager, const std::string& revision) {
    std::error_code ec;
    std::vector<fs::path> earlier;
    for (const auto& entry : fs::directory_iterator(manager.ai_root(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name == revision || name == "downloads" || !valid_ai_revision(name)) continue;
        std::error_code status_ec;
        // Symlinks and plain files are skipped, so removal acts only on real directories inside
        // the root.
        if (!entry.is_directory(status_ec) || entry.is_symlink(status_ec)) continue;
        auto record = read_json_file(entry.path() / "installed.json");
        if (!record || !json_equal(json_at(*record, {"revision"}), Json(name))) continue;
        earlier.push_back(entry.path());
    }
    for (const auto& folder : earlier) (void)remove_dir_within(folder, manager.ai_root());
}

// Both archives side by side; the first failure abandons the other.
asio::awaitable<Status> download_pack(std::shared_ptr<AiManager> manager, const AiDelivery& delivery,
                                      const CancellationToken& token) {
    // A child token lets a failed download stop its sibling without cancelling the caller's token,
    // while cancelling the caller still stops both.
    const CancellationToken both = token.child();
    // The downloads may outlive this frame at shutdown: they hold only the
    // mailbox's sender, never its channel.
    Mailbox<Status> done(co_await asio::this_coro::executor, 2);
    for (const char* name : {"core", "model"}) {
        ArtifactDownload job{*manager, delivery, name, archive_path(*manager, delivery.record, name), both};
        asio::post(manager->blocking_executor(),
                   [manager, job, send = done.sender()] { send(download_ai_artifact(job)); });
    }
    // Results arrive in completion order. The second receive waits for the other download to end,
    // so neither is still writing when extraction starts.
    Status first = co_await done.receive();
    if (!first) both.cancel();
    Status second = co_await done.receive();
    // The earlier failure in completion order wins; when the first succeeded, the second's status
    // is the answer.
    co_return first ? second : first;
}

// Linked, or copied when linking fails, under a name of its own and then
// renamed over the target: an ffmpeg the archive carried is replaced.
Status place_ffmpeg(const AiManager& manager, const fs::path& staging) {
    const std::string name = platform::executable_name("ffmpeg");
    const fs::path target = staging / "engine/apps/ra-vo/runtime" / name;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    const fs::path source = manager.runtime_dir() / name;
    // The unique temporary name sits in the target's own folder, so the rename stays on one
    // filesystem and replaces the target in one step.
    const fs::path temporary = target.parent_path() / (name + "." + fresh_uuid() + ".tmp");
    // A hard link avoids copying the binary; when linking fails, for instance across filesystems,
    // a copy is made instead.
    fs::create_hard_link(source, temporary, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(source, temporary, ec);
        if (ec) {
            const std::string message = ec.message();
            fs::remove(temporary, ec);
            return fail(message);
        }
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        const std::string message = ec.message();
        fs::remove(temporary, ec);
        return fail(message);
    }
    return {};
}

// Where the engine runs: the user's choice, a settled GPU answer, or the CPU
// while a GPU preparation (started here when none ran yet) finds out.
std::string choose_device(const std::shared_ptr<AiManager>& manager, const Json& delivery, const fs::path& folder,
                          const Json& record, const std::string& wanted, const asio::any_io_executor& ex) {
    if (wanted == "cpu") return "cpu";
    if (!manager->gpu_resolved.load() && !manager->gpu_task_running.load()) {
        // A record whose "cuda" matches the delivery's digest and whose GPU probe reported "cuda"
        // counts as already prepared, so no new preparation starts.
        const bool prepared = json_equal(json_at(record, {"cuda"}),
                                         json_at(delivery, {"artifacts", "cuda", "sha256"})) &&
                              json_at(record, {"gpu", "device"}) == Json("cuda");
        if (prepared) manager->gpu_resolved.exchange(true);
    }
    // Example: wanted "auto", not resolved, nothing running, and no "gpu" in the record. A
    // preparation starts here and this call returns "cpu"; a later install gets "cuda" once it is
    // ready.
    if (manager->gpu_resolved.load()) return manager->gpu_unusable.load() ? "cpu" : "cuda";
    bool idle = false;
    // Only the caller whose exchange succeeds starts the preparation; a concurrent caller gets
    // "cpu".
    if (!manager->gpu_task_running.compare_exchange_strong(idle, true)) return "cpu";
    const CancellationToken gpu_token = manager->shutdown_token().child();
    manager->set_gpu_token(gpu_token);
    manager->patch_ai_status(Json{{"gpuIssue", nullptr}, {"gpuStatus", "preparing"}});
    asio::co_spawn(ex, prepare_gpu_runtime(manager, folder, record, gpu_token), asio::detached);
    return "cpu";
}

void delete_archives(const AiManager& manager, const Json& delivery, const Json& record) {
    for (const char* name : {"core", "model", "cuda"}) {
        // The cuda archive is kept while the record has no "cuda" yet, because a GPU preparation
        // may still need to extract it.
        if (std::string_view(name) == "cuda" && json_at(record, {"cuda"}).is_null()) continue;
        const Json& sha = json_at(delivery, {"artifacts", name, "sha256"});
        if (!sha.is_string()) continue;
        std::error_code ec;
        fs::remove(manager.ai_root() / "downloads" / (sha.get<std::string>() + ".zip"), ec);
    }
}

// Steps after the pack is in place; a failure undoes the swap.
struct Swap {
    fs::path install;
    fs::path backup;
    bool moved_old = false;
};

// The new folder is removed first so the backup can be renamed back into its place. Without an old
// folder, undoing leaves no revision folder at all.
Status undo_swap(const AiManager& manager, const Swap& swap) {
    if (auto removed = remove_dir_within(swap.install, manager.ai_root()); !removed) return removed;
    if (swap.moved_old) {
        std::error_code ec;
        fs::rename(swap.backup, swap.install, ec);
        if (ec) return fail(ec.message());
    }
    return {};
}

asio::awaitable<Result<AiInstall>> install_ai_pack(std::shared_ptr<AiManager> manager, std::string device,
                                                   CancellationToken token) {
    const auto delivery_holder = manager->delivery();
    if (!delivery_holder) co_return fail("Chưa có cấu hình bộ AI.");
    const AiDelivery& delivery = *delivery_holder;
    const std::string revision = text_or_empty(delivery.record, "revision");
    if (!valid_ai_revision(revision)) co_return fail("Phiên bản AI không hợp lệ.");
    manager->patch_ai_status(Json{{"error", nullptr}, {"status", "installing"}});
    manager->clear_downloads();
    std::error_code ec;
    fs::create_directories(manager->ai_root(), ec);
    if (ec) co_return fail(ec.message());
    // Done under the install lock, so no other install's staging folder can still be in use.
    sweep_stale_folders(*manager, revision);

    fs::path folder;
    Json record;
    if (auto installed = check_installed_ai_pack(*manager, delivery.record)) {
        folder = installed->folder;
        record = std::move(installed->record);
    } else {
        // One digest names one partial file: two downloads would write it at once.
        const Json& core_sha = json_at(delivery.record, {"artifacts", "core", "sha256"});
        // Identical core and model digests are refused before anything is downloaded.
        if (core_sha.is_string() && core_sha == json_at(delivery.record, {"artifacts", "model", "sha256"})) {
            co_return fail("Thiếu phiên bản bộ AI.");
        }
        const fs::path staging = manager->ai_root() / ("staging-" + fresh_uuid());
        fs::create_directory(staging, ec);
        if (ec) co_return fail(ec.message());
        // Every failure inside this lambda ends in the single staging removal below.
        auto built = co_await [&]() -> asio::awaitable<Status> {
            manager->set_download("core", 0, declared_bytes(delivery.record, "core"));
            manager->set_download("model", 0, declared_bytes(delivery.record, "model"));
            if (auto downloaded = co_await download_pack(manager, delivery, token); !downloaded) co_return downloaded;
            // The files end up in the install folder, whose name may be longer.
            const fs::path install = manager->ai_root() / revision;
            if (auto core = co_await install_ai_archive_blocking(manager, archive_path(*manager, delivery.record, "core"),
                                                                 staging, "bundle.json", token, false, install);
                !core) {
                co_return core;
            }
            // The model archive goes into staging's "engine" folder and is checked against its own
            // list, "pack.json".
            if (auto model = co_await install_ai_archive_blocking(
                    manager, archive_path(*manager, delivery.record, "model"), staging / "engine", "pack.json", token,
                    false, install / "engine");
                !model) {
                co_return model;
            }
            // Placed after both extractions, so it replaces any ffmpeg the core archive carried.
            if (auto placed = place_ffmpeg(*manager, staging); !placed) co_return placed;
            if (token.is_cancelled()) co_return fail(kStopped);
            co_return Status{};
        }();
        if (!built) {
            (void)remove_dir_within(staging, manager->ai_root());
            co_return fail(std::move(built.error()));
        }

        Swap swap{manager->ai_root() / revision, manager->ai_root() / (revision + ".previous-" + fresh_uuid())};
        // symlink_status makes a dangling link count as existing, so it is moved aside like a
        // folder.
        if (fs::exists(fs::symlink_status(swap.install, ec))) {
            fs::rename(swap.install, swap.backup, ec);
            if (ec) {
                (void)remove_dir_within(staging, manager->ai_root());
                co_return fail(ec.message());
            }
            swap.moved_old = true;
        }
        fs::rename(staging, swap.install, ec);
        if (ec) {
            const std::string message = ec.message();
            // ec is reused here, so the message was saved first; the staging removal still runs
            // whether or not the old folder came back.
            if (swap.moved_old) fs::rename(swap.backup, swap.install, ec);
            (void)remove_dir_within(staging, manager->ai_root());
            co_return fail(message);
        }

        manager->set_ai_progress("preparing_runtime", "Đang thử model trên CPU", std::nullopt, std::nullopt, "files");
        auto checked = co_await [&]() -> asio::awaitable<Result<Json>> {
            auto probe = co_await run_ai_probe(*manager, swap.install, "cpu", token);
            if (!probe) co_return fail(worker_error_message(probe.error()));
            if (json_at(*probe, {"device"}) != Json("cpu")) co_return fail("Bộ chạy CPU chưa hợp lệ.");
            // The new record carries no "gpu" or "cuda" keys, so any GPU state from before the
            // swap is dropped. It is written only after the cancellation check.
            Json written{{"core", json_at(delivery.record, {"artifacts", "core", "sha256"})},
                         {"cpu", *probe},
                         {"installedAt", now_ms()},
                         {"model", json_at(delivery.record, {"artifacts", "model", "sha256"})},
                         {"revision", json_at(delivery.record, {"revision"})}};
            if (token.is_cancelled()) co_return fail(kStopped);
            if (auto saved = write_json_atomic(swap.install / "installed.json", written); !saved) {
                co_return fail(std::move(saved.error()));
            }
            co_return written;
        }();
        if (!checked) {
            // When undoing fails, that failure is reported instead of the probe's.
            if (auto undone = undo_swap(*manager, swap); !undone) co_return fail(std::move(undone.error()));
            co_return fail(std::move(checked.error()));
        }
        // The backup is removed only after the new record is on disk.
        if (swap.moved_old) {
            if (auto removed = remove_dir_within(swap.backup, manager->ai_root()); !removed) {
                co_return fail(std::move(removed.error()));
            }
        }
        folder = swap.install;
        record = std::move(*checked);
    }

    const std::string chosen =
        choose_device(manager, delivery.record, folder, record, device, co_await asio::this_coro::executor);
    // Runs after choose_device, so an archive a GPU preparation might still extract is kept.
    delete_archives(*manager, delivery.record, record);
    remove_earlier_revisions(*manager, revision);
    manager->patch_ai_status(Json{{"device", chosen},
                                  {"error", nullptr},
                                  {"progress", nullptr},
                                  {"revision", json_at(delivery.record, {"revision"})},
                                  {"status", "ready"}});
    co_return AiInstall{folder, chosen};
}

}  // namespace

asio::awaitable<Result<AiInstall>> run_ai_install_job(std::shared_ptr<AiManager> manager, std::string device,
                                                      CancellationToken token) {
    if (!co_await manager->install_lock.acquire(token)) co_return fail(kStopped);
    // The destructor runs on every exit after the lock was taken, exceptions included, emptying
    // the install token before releasing the lock.
    struct Release {
        AiManager& manager;
        ~Release() {
            manager.set_install_token(std::nullopt);
            manager.install_lock.release();
        }
    } release{*manager};
    // Checked again because cancellation may have come while waiting for the lock.
    if (token.is_cancelled()) co_return fail(kStopped);
    // The child token is published on the manager so this install can be stopped there without
    // cancelling the caller's token.
    const CancellationToken install_token = token.child();
    manager->set_install_token(install_token);
    auto result = co_await install_ai_pack(manager, std::move(device), install_token);
    if (!result) {
        // A cancelled install goes back to "not-installed" with no error; any other failure shows
        // its message with status "error".
        if (install_token.is_cancelled()) {
            manager->patch_ai_status(Json{{"error", nullptr}, {"progress", nullptr}, {"status", "not-installed"}});
        } else {
            manager->patch_ai_status(Json{{"error", result.error().message}, {"progress", nullptr}, {"status", "error"}});
        }
    }
    co_return result;
}

asio::awaitable<void> ai_install_task(std::shared_ptr<AiManager> manager, std::string device) {
    (void)co_await run_ai_install_job(manager, std::move(device), manager->shutdown_token());
}

}  // namespace veldra
