/*
 * Keeps the update state the interface shows and guards every step that changes it. Status changes
 * go through patch_update_status, which keeps an install refusal visible. A check or a download
 * first wins the single operation slot through begin_update_operation, then runs as a detached
 * coroutine on a strand of the blocking pool. Applying hands the staged folder to the shell
 * through emit_rpc and starts watch_update_apply, which after the apply timeout turns a
 * still-"applying" status back to "ready" unless a later apply began. The applier's last-result
 * file is reread only when its inode or write time differs from the stamp last seen.
 */
#include "backend/updates/update_controller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "backend/contracts/cues.hpp"
#include "backend/core/app_state.hpp"
#include "backend/core/bridge.hpp"
#include "backend/store/library.hpp"
#include "backend/updates/update_download.hpp"
#include "backend/util/files.hpp"
#include "platform/update_files.hpp"

namespace veldra {

namespace {

// Returned when can_apply_update refuses, and also when the linked state or the pool is gone at
// apply time.
constexpr const char* kNotSafe = "Tạm dừng phát và chờ căn AI xong để cập nhật.";
// Set by apply_timed_out together with status "ready" when the shell has not taken over within the
// apply timeout.
constexpr const char* kApplyTimedOut = "Không mở được trình cập nhật. Hãy thử lại.";

std::filesystem::path last_result_path(const std::filesystem::path& data_home) {
    return data_home / "updates" / "last-result.json";
}

// Replaced atomically, so a new file is a new entry.
std::optional<std::pair<std::uint64_t, std::filesystem::file_time_type>> last_result_stamp(
    const std::filesystem::path& data_home) {
    // Any failure, a missing file included, gives no stamp; two absent files then compare equal,
    // so a file that stays absent is not reread.
    std::error_code ec;
    const auto path = last_result_path(data_home);
    const auto id = platform::entry_id(path, ec);
    if (!id) return std::nullopt;
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // refresh_last_result skips the reread only when both the inode and the write time match the
    // stored stamp.
    return std::pair{static_cast<std::uint64_t>(id->inode), time};
}

// "error" starts as the refusal reason when one is set, and "status" starts as "idle" in every
// case.
Json initial_status(const std::filesystem::path& data_home, const std::optional<std::string>& refusal) {
    // The applier's last result, shown once; unreadable counts as none.
    auto last = read_json_file(last_result_path(data_home));
    return Json{{"currentVersion", kAppVersion},
                {"error", refusal ? Json(*refusal) : Json(nullptr)},
                {"lastResult", last ? *last : Json(nullptr)},
                {"progress", nullptr},
                {"release", nullptr},
                {"status", "idle"}};
}

}  // namespace

// The wait ends early only when shutdown cancels it; otherwise apply_timed_out gets the generation
// captured when the apply was requested, and a controller already destroyed means nothing happens.
boost::asio::awaitable<void> watch_update_apply(std::weak_ptr<UpdateController> controller, std::uint64_t generation,
                                                CancellationToken shutdown, std::chrono::milliseconds timeout) {
    // A backend that shuts down meanwhile is the shell taking over.
    if (co_await sleep_or_cancelled(shutdown, timeout)) co_return;
    if (auto self = controller.lock()) self->apply_timed_out(generation);
}

// Members initialise in declaration order, so the stamp is taken before initial_status reads the
// file; a rewrite between the two shows up as a change on the next refresh.
UpdateController::UpdateController(std::filesystem::path app_root, std::filesystem::path data_home,
                                   UpdateControllerOptions options)
    : app_root_(std::move(app_root)),
      data_home_(std::move(data_home)),
      options_(std::move(options)),
      last_result_stamp_(last_result_stamp(data_home_)),
      status_(initial_status(data_home_, options_.install_refusal)) {}

// With a refusal "R" set, a patch {"error": null, "status": "checking"} is applied as {"error":
// "R", "status": "checking"}; a patch without "error", or with a non-null one, passes unchanged.
void UpdateController::patch_update_status(const Json& patch) {
    const auto error = patch.find("error");
    if (!options_.install_refusal || error == patch.end() || !error->is_null()) {
        status_.patch(patch);
        return;
    }
    // A copy, so the caller's patch is left untouched.
    Json kept = patch;
    kept["error"] = *options_.install_refusal;
    status_.patch(kept);
}

// The stamp is compared and replaced under the mutex, so of two callers seeing the same new stamp
// only one rereads; the read and the patch run outside the lock.
void UpdateController::refresh_last_result() {
    auto stamp = last_result_stamp(data_home_);
    {
        std::lock_guard lock(last_result_mutex_);
        if (stamp == last_result_stamp_) return;
        last_result_stamp_ = stamp;
    }
    // An unreadable file shows as a null "lastResult".
    auto last = read_json_file(last_result_path(data_home_));
    patch_update_status(Json{{"lastResult", last ? *last : Json(nullptr)}});
}

void UpdateController::link(const std::shared_ptr<AppState>& app) {
    app_ = app;
    status_.link(app);
}

void UpdateController::set_blocking_pool(std::shared_ptr<boost::asio::thread_pool> pool) {
    std::lock_guard lock(pool_mutex_);
    pool_ = std::move(pool);
}

// Null when no pool was set and the linked state is gone; callers then fail with "no worker pool
// for updates".
std::shared_ptr<boost::asio::thread_pool> UpdateController::blocking_pool() const {
    {
        std::lock_guard lock(pool_mutex_);
        if (pool_) return pool_;
    }
    // The pool lock is already released here, so the two locks are never held together.
    auto app = app_.lock();
    return app ? app->blocking : nullptr;
}

// The slot is taken last, so a refusal on status or pool leaves it free; "checking" is written
// only once the slot is won, so a refused second check leaves the running one's status alone.
Status UpdateController::start_update_check() {
    const auto status = update_status_snapshot().value("status", "");
    if (status == "applying" || status == "ready") return fail("Bản cập nhật đã sẵn sàng.");
    auto pool = blocking_pool();
    if (!pool) return fail("no worker pool for updates");
    auto token = begin_update_operation();
    if (!token) return fail(std::move(token.error()));
    patch_update_status(Json{{"error", nullptr}, {"status", "checking"}});
    boost::asio::co_spawn(boost::asio::make_strand(pool->get_executor()), check_for_release(shared_from_this(), std::move(*token)),
                          boost::asio::detached);
    return {};
}

// A second call fails while a token is held, even a cancelled one, until end_update_operation
// clears it.
Result<CancellationToken> UpdateController::begin_update_operation() {
    std::lock_guard lock(operation_mutex_);
    if (operation_token_) return fail("Đang xử lý cập nhật.");
    // A root token: shutdown reaches it through cancel_update_operation.
    CancellationToken token;
    operation_token_ = token;
    return token;
}

void UpdateController::end_update_operation() {
    std::lock_guard lock(operation_mutex_);
    operation_token_.reset();
}

// A cancel with no running operation does nothing; the slot stays held until the task itself ends
// it.
void UpdateController::cancel_update_operation() {
    std::optional<CancellationToken> token;
    {
        std::lock_guard lock(operation_mutex_);
        token = operation_token_;
    }
    // Outside the lock: a cancel callback may end the operation at once.
    if (token) token->cancel();
}

std::optional<Json> UpdateController::verified_release() const {
    std::lock_guard lock(release_mutex_);
    return verified_release_;
}

void UpdateController::set_verified_release(std::optional<Json> record) {
    std::lock_guard lock(release_mutex_);
    verified_release_ = std::move(record);
}

std::optional<std::filesystem::path> UpdateController::staged_folder() const {
    std::lock_guard lock(staged_mutex_);
    return staged_folder_;
}

// Once a folder is set, start_update_download goes straight to applying it instead of downloading.
void UpdateController::set_staged_folder(std::filesystem::path folder) {
    std::lock_guard lock(staged_mutex_);
    staged_folder_ = std::move(folder);
}

// All three tests must pass: "paused" must be a boolean true (missing or non-boolean counts as
// playing), no track payload may be busy, and the AI must be neither "installing" nor GPU
// "preparing". A failed track query also refuses.
bool UpdateController::can_apply_update() const {
    auto app = app_.lock();
    if (!app) return false;
    std::lock_guard lock(app->store_mutex);
    const auto paused = app->store.playback.find("paused");
    if (paused == app->store.playback.end() || !paused->is_boolean() || !paused->get<bool>()) return false;
    // Every track of the library, not only the queue: a job of any of them
    // may be reading the program's files.
    auto tracks = query_payloads(app->store.connection, "SELECT payload FROM tracks ORDER BY position");
    if (!tracks || std::ranges::any_of(*tracks, [](const Json& track) { return track_busy(track); })) return false;
    const Json ai = app->ai->ai_status_snapshot();
    // A missing field reads as empty text and therefore permits.
    return text_or_empty(ai, "status") != "installing" && text_or_empty(ai, "gpuStatus") != "preparing";
}

Status UpdateController::request_update_apply(const std::filesystem::path& staged) {
    // One caller at a time from the test to the bridge line, so two
    // requests can never both hand the update to the shell.
    std::lock_guard lock(apply_mutex_);
    if (options_.install_refusal) {
        patch_update_status(Json{{"error", *options_.install_refusal}});
        return fail(*options_.install_refusal);
    }
    if (!can_apply_update()) return fail(kNotSafe);
    if (update_status_snapshot().value("status", "") == "applying") return fail("Đang cài bản cập nhật.");
    auto app = app_.lock();
    auto pool = blocking_pool();
    if (!app || !pool) return fail(kNotSafe);
    // The first apply gets generation 1 and a retry after its timeout gets 2, so the first watch
    // firing later with 1 changes nothing.
    const std::uint64_t generation = ++apply_generation_;
    patch_update_status(Json{{"error", nullptr}, {"status", "applying"}});
    // The shell receives the staged folder's path as the "job" of an "apply_update" message.
    emit_rpc(Json{{"job", staged.string()}, {"type", "apply_update"}});
    boost::asio::co_spawn(boost::asio::make_strand(pool->get_executor()),
                          watch_update_apply(weak_from_this(), generation, app->shutdown, options_.apply_timeout),
                          boost::asio::detached);
    return {};
}

// Takes apply_mutex_, so a timeout cannot land between a new request's "applying" test and set.
void UpdateController::apply_timed_out(std::uint64_t generation) {
    std::lock_guard lock(apply_mutex_);
    if (generation != apply_generation_ || update_status_snapshot().value("status", "") != "applying") return;
    patch_update_status(Json{{"error", kApplyTimedOut}, {"status", "ready"}});
}

// A staged folder takes precedence over downloading; without a verified release nothing can start.
// The download status resets "downloaded" and "progress" to 0.
Status UpdateController::start_update_download() {
    if (options_.install_refusal) {
        patch_update_status(Json{{"error", *options_.install_refusal}});
        return fail(*options_.install_refusal);
    }
    if (auto staged = staged_folder()) return request_update_apply(*staged);
    auto record = verified_release();
    if (!record) return fail("Hãy kiểm tra phiên bản trước.");
    auto pool = blocking_pool();
    if (!pool) return fail("no worker pool for updates");
    auto token = begin_update_operation();
    if (!token) return fail(std::move(token.error()));
    patch_update_status(Json{{"downloaded", 0}, {"error", nullptr}, {"progress", 0}, {"status", "downloading"}});
    // The job takes the record and the token by value and frees the slot itself when it ends.
    boost::asio::co_spawn(boost::asio::make_strand(pool->get_executor()),
                          run_update_download_job(shared_from_this(), std::move(*record), std::move(*token)),
                          boost::asio::detached);
    return {};
}

std::shared_ptr<UpdateController> new_update_controller(const std::filesystem::path& app_root,
                                                        const std::filesystem::path& data_home,
                                                        UpdateControllerOptions options) {
    return std::make_shared<UpdateController>(app_root, data_home, std::move(options));
}

}  // namespace veldra
