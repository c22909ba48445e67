/*
 * Downloads the verified release package, checks its digest, unpacks it into a fresh "install-"
 * folder and reports progress through the controller's status. download_update_package verifies
 * the record again and refuses any version not newer than the running one. It reuses a package
 * file whose SHA-256 already matches, otherwise resumes a ".partial" file with ranged GETs on a
 * detached thread, then hashes and renames it. Hashing and unpacking run on the blocking pool
 * through on_pool. run_update_download_job frees the operation slot, sets the final status and,
 * when safe, asks to apply the staged folder at once.
 */
#include "backend/updates/update_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/updates/package_extract.hpp"
#include "backend/updates/release.hpp"
#include "backend/updates/update_controller.hpp"
#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "backend/util/text.hpp"
#include "platform/descriptors.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/update_files.hpp"

namespace veldra {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCancelled = "Đã hủy.";
constexpr const char* kNoDowngrade = "Không hạ phiên bản.";
constexpr const char* kBadRange = "Máy chủ trả sai đoạn tải.";
constexpr const char* kBadResponse = "Phản hồi tải không hợp lệ.";
constexpr const char* kTooLarge = "Gói tải lớn hơn dung lượng đã ký.";
// The partial file keeps what arrived, so a retry resumes from its size.
constexpr const char* kIncomplete = "Tải chưa đủ. Bấm thử lại để tiếp tục.";
constexpr const char* kDigestMismatch = "Gói tải lỗi kiểm tra; hãy tải lại.";

// Runs `work` on the blocking pool; a throw becomes the failure's message.
template <class F>
auto on_pool(boost::asio::thread_pool& pool, F work) -> boost::asio::awaitable<decltype(work())> {
    // The inner coroutine lets co_spawn run `work` on the pool and resume the caller with its
    // value; an exception thrown there is rethrown at this co_await and caught below, so the
    // work's return type must accept fail(...).
    try {
        co_return co_await boost::asio::co_spawn(
            pool, [work = std::move(work)]() -> boost::asio::awaitable<decltype(work())> { co_return work(); },
            boost::asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

// One package transfer: the partial file it grows and where progress goes.
struct Transfer {
    std::string url;
    fs::path partial;
    // The signed package size, the bound every offset and chunk is checked against.
    std::uint64_t bytes = 0;
    CancellationToken token;
    std::chrono::milliseconds stall_timeout{};
    // Called with the bytes held so far, at most once per kUpdateProgressEvery.
    std::function<void(std::uint64_t offset)> report;
};

// range_refused is set only for a 4xx or 5xx answer to a request that carried an offset.
struct RequestFailure {
    std::string message;
    // A ranged request refused with a 4xx or 5xx status.
    bool range_refused = false;
};
using RequestResult = std::expected<void, RequestFailure>;

// Tab and the printable range 32 to 126 only.
bool visible_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// One GET from `offset`, written into the partial file; `offset` follows
// what the file holds.
RequestResult request_package(const UpdateHttpClient& client, const Transfer& t, std::uint64_t& offset) {
    UpdateHttpClient::Headers headers;
    // An offset of 0 sends no Range header and asks for the whole package.
    const bool ranged = offset > 0;
    if (ranged) headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    platform::HttpCancel cancel;
    // Cancelling the token aborts the HTTP request until the registration is reset after the call.
    auto registration = t.token.on_cancel([&cancel] { cancel.cancel(); });

    std::optional<RequestFailure> failure;
    platform::UniqueFd fd;
    Clock::time_point last_report;
    platform::Writeback writeback;
    // Returning false stops the transfer. A 200 is the whole file, so the offset falls back to 0
    // and the file is truncated; a 206 must name exactly the rest and is appended, e.g. offset
    // 1000 of 5000 bytes expects "bytes 1000-4999/5000"; any other status fails.
    const auto on_head = [&](const platform::HttpHead& head) {
        if (head.status >= 400 && head.status <= 599) {
            failure = RequestFailure{platform::http_status_error(head.status, t.url), ranged};
            return false;
        }
        bool from_start = true;
        if (head.status == 200) {
            offset = 0;
        } else if (head.status == 206) {
            const std::string expected = "bytes " + std::to_string(offset) + "-" + std::to_string(t.bytes - 1) + "/" +
                                         std::to_string(t.bytes);
            const auto range = head.header("content-range");
            if (!range || !visible_ascii(*range) || *range != expected) {
                failure = RequestFailure{kBadRange};
                return false;
            }
            from_start = false;
        } else {
            failure = RequestFailure{kBadResponse};
            return false;
        }
        fd.reset(::open(t.partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (from_start ? O_TRUNC : O_APPEND), 0644));
        if (!fd) {
            failure = RequestFailure{platform::error_text(errno)};
            return false;
        }
        last_report = Clock::now();
        writeback.restart(offset);
        return true;
    };
    // A chunk that would pass the signed size fails before any of it is written: at offset 4800 of
    // 5000 bytes, a 300-byte chunk gives kTooLarge.
    const auto on_body = [&](std::string_view chunk) {
        if (chunk.size() > t.bytes - offset) {
            failure = RequestFailure{kTooLarge};
            return false;
        }
        if (const auto ec = platform::write_all(fd.get(), chunk.data(), chunk.size())) {
            failure = RequestFailure{platform::error_text(ec.value())};
            return false;
        }
        offset += chunk.size();
        writeback.grown(fd.get(), offset);
        if (const auto now = Clock::now(); now - last_report > kUpdateProgressEvery) {
            t.report(offset);
            last_report = now;
        }
        return true;
    };

    auto outcome = client.get(t.url, headers, on_head, on_body, cancel);
    registration.reset();
    // Cancellation is tested first, so a cancelled request reports kCancelled whatever error the
    // client returned.
    if (t.token.is_cancelled()) return std::unexpected(RequestFailure{kCancelled});
    if (!outcome) return std::unexpected(RequestFailure{outcome.error().message});
    if (failure) return std::unexpected(std::move(*failure));
    // No accepted head means no file was opened.
    if (!fd) return std::unexpected(RequestFailure{kBadResponse});
    // Flushed even when incomplete, so the bytes the next resume counts from its size are on disk.
    if (::fdatasync(fd.get()) != 0) return std::unexpected(RequestFailure{platform::error_text(errno)});
    if (offset != t.bytes) return std::unexpected(RequestFailure{kIncomplete});
    return {};
}

// Brings the partial file to the signed size, resuming what it holds.
// Blocks for as long as the transfer runs.
Status transfer_package(const Transfer& t) {
    // The resume offset is the partial file's size; a missing file starts at 0, any other stat
    // error fails.
    std::uint64_t offset = 0;
    struct stat st {};
    if (::stat(t.partial.c_str(), &st) == 0) {
        offset = static_cast<std::uint64_t>(st.st_size);
    } else if (errno != ENOENT) {
        return fail(platform::error_text(errno));
    }
    // A file longer than the signed size cannot be a prefix of the package, so it is removed and
    // the transfer starts over.
    if (offset > t.bytes) {
        std::error_code ec;
        fs::remove(t.partial, ec);
        if (ec) return fail(platform::error_text(ec));
        offset = 0;
    }
    // Already the full size: nothing to fetch, and the digest check that follows decides.
    if (offset == t.bytes) return {};

    auto client = update_http_client(t.stall_timeout);
    if (!client) return fail(std::move(client.error()));
    auto got = request_package(*client, t, offset);
    if (!got && got.error().range_refused && !t.token.is_cancelled()) {
        // A host that refuses the range refuses it on every retry, and the
        // user could never get past it: ask once for the whole package. The
        // partial file is rewritten only when that answer is a 200.
        offset = 0;
        got = request_package(*client, t, offset);
    }
    if (!got) return fail(std::move(got.error().message));
    return {};
}

// Staged folders no update will use once a newer one exists: those the
// update helper never took over ("helper-ready" missing), and those whose
// applier ended after "helper-ready" but before its journal (nothing was
// moved, so nothing is left to settle). A folder an applier is at work in
// (it holds the folder's lock), and the one the controller holds, stay.
void remove_unapplied_stagings(const UpdateController& controller, const fs::path& updates, const fs::path& newest) {
    // Candidates are collected first and removed afterwards; names without the "install-" prefix,
    // the newest, the held folder, non-directories, symlinks and any probe error are skipped.
    const auto held = controller.staged_folder();
    std::vector<fs::path> stale;
    std::error_code ec;
    for (fs::directory_iterator it(updates, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& folder = it->path();
        if (!folder.filename().string().starts_with("install-") || folder == newest || (held && folder == *held)) {
            continue;
        }
        std::error_code probe;
        if (!it->is_directory(probe) || it->is_symlink(probe) || probe) continue;
        stale.push_back(folder);
    }
    // Best effort: a folder that stays is only space, the next staging tries again.
    for (const auto& folder : stale) {
        std::error_code probe;
        // A folder whose lock cannot be taken stays.
        auto lock = platform::try_lock_folder(folder, probe);
        if (!lock) continue;
        // Looked at under the lock: an applier writes its journal only while holding it.
        if (fs::exists(folder / "helper-ready", probe) && (fs::exists(folder / "journal.json", probe) || probe)) continue;
        if (probe) continue;
        (void)remove_dir_within(folder, updates);
    }
}

}  // namespace

// The checks run in order: a service configured, the record verified, its signed version parsed
// and strictly newer, a pool present; only then is anything written.
boost::asio::awaitable<Result<fs::path>> download_update_package(std::shared_ptr<UpdateController> controller,
                                                                 Json record, CancellationToken token) {
    const auto& service = controller->release_service();
    if (!service) co_return fail(kUpdatesNotConfigured);
    auto signed_part = verify_release_manifest(record, *service);
    if (!signed_part) co_return fail(std::move(signed_part.error()));
    // The version comes from the verified "signed" object, not from the outer record.
    auto version = parse_version(signed_part->at("version").get_ref<const std::string&>());
    if (!version) co_return fail(std::move(version.error()));
    auto running = parse_version(kAppVersion);
    if (!running) co_return fail(std::move(running.error()));
    // An equal version also counts as a downgrade: 1.2.3 is refused while 1.2.3 runs.
    if (!version_newer(*version, *running)) co_return fail(kNoDowngrade);
    auto pool = controller->blocking_pool();
    if (!pool) co_return fail("no worker pool for updates");

    const std::string sha = signed_part->at("sha256").get<std::string>();
    const auto bytes = signed_part->at("bytes").get<std::uint64_t>();
    const fs::path updates = controller->data_home() / "updates";
    const fs::path downloads = updates / "downloads";
    // Files are named by the signed digest, so the partial of another release is never resumed
    // into this one.
    const fs::path package = downloads / (sha + ".zip");
    const fs::path partial = downloads / (sha + ".partial");
    std::error_code ec;
    fs::create_directories(downloads, ec);
    if (ec) co_return fail(platform::error_text(ec));

    bool have_package = false;
    // symlink_status means only a regular file at this name is hashed, never a symlink's target.
    if (fs::is_regular_file(fs::symlink_status(package, ec))) {
        auto held = co_await on_pool(*pool, [package] { return file_sha256_hex(package); });
        if (!held) co_return fail(std::move(held.error()));
        have_package = *held == sha;
        // A package file that changed is no reason to give up: fetch it again.
        if (!have_package && !fs::remove(package, ec) && ec) co_return fail(platform::error_text(ec));
    }

    if (!have_package) {
        // Progress maps onto 0 to 90: 250 of 500 bytes shows 45.
        Transfer transfer{signed_part->at("url").get<std::string>(), partial, bytes, token,
                          controller->download_stall_timeout(),
                          [weak = std::weak_ptr(controller), bytes](std::uint64_t offset) {
                              auto self = weak.lock();
                              if (!self) return;
                              self->patch_update_status(
                                  Json{{"downloaded", offset},
                                       {"progress", static_cast<double>(offset) / static_cast<double>(bytes) * 90.0},
                                       {"total", bytes}});
                          }};
        // The transfer blocks for as long as the host takes: on a thread of
        // its own, so it holds up none of the shared blocking work.
        Mailbox<Status> mailbox(co_await boost::asio::this_coro::executor);
        std::thread([send = mailbox.sender(), transfer = std::move(transfer)] {
            send(transfer_package(transfer));
        }).detach();
        auto moved = co_await mailbox.receive();
        if (!moved) co_return fail(std::move(moved.error()));

        if (token.is_cancelled()) co_return fail(kCancelled);
        controller->patch_update_status(Json{{"progress", 92}, {"status", "verifying"}});
        auto digest = co_await on_pool(*pool, [partial] { return file_sha256_hex(partial); });
        if (!digest) co_return fail(std::move(digest.error()));
        // A mismatch removes the partial file, so the next attempt starts from zero.
        if (*digest != sha) {
            fs::remove(partial, ec);
            if (ec) co_return fail(platform::error_text(ec));
            co_return fail(kDigestMismatch);
        }
        // The package name is given to the file only after its digest matched.
        fs::rename(partial, package, ec);
        if (ec) co_return fail(platform::error_text(ec));
    }

    if (token.is_cancelled()) co_return fail(kCancelled);
    controller->patch_update_status(Json{{"progress", 95}, {"status", "verifying"}});
    // A fresh UUID gives each staging its own folder.
    const fs::path staged = updates / ("install-" + fresh_uuid());
    fs::create_directories(staged, ec);
    if (ec) co_return fail(platform::error_text(ec));
    // release.json holds the whole record, not only its signed part.
    if (auto written = write_json_atomic(staged / "release.json", record); !written) {
        co_return fail(std::move(written.error()));
    }
    const fs::path executable = platform::current_executable(ec);
    if (ec) co_return fail(platform::error_text(ec));
    // The job names the data folder, the running executable's file name as lossy UTF-8, and the
    // application root.
    const Json job{{"data", controller->data_home().string()},
                   {"previousExe", lossy_utf8(executable.filename().string())},
                   {"root", controller->app_root().string()}};
    if (auto written = write_json_atomic(staged / "job.json", job); !written) co_return fail(std::move(written.error()));

    auto unpacked = co_await on_pool(*pool, [package, stage = staged / "stage", release = *signed_part] {
        return extract_update_package(package, stage, release);
    });
    // A failed or cancelled unpack removes the staged folder; if that removal fails, its error is
    // reported instead.
    if (!unpacked || token.is_cancelled()) {
        if (auto removed = remove_dir_within(staged, updates); !removed) co_return fail(std::move(removed.error()));
        co_return fail(unpacked ? Error{kCancelled} : std::move(unpacked.error()));
    }
    // Older stagings are cleaned only after a success, with the new folder passed as the one to
    // keep.
    remove_unapplied_stagings(*controller, updates, staged);
    co_return staged;
}

// Cancellation returns the status to "available" with no error; any other failure shows "error"
// with its message. On success the folder is recorded before "ready", so start_update_download
// applies it from then on.
boost::asio::awaitable<void> run_update_download_job(std::shared_ptr<UpdateController> controller, Json record,
                                                     CancellationToken token) {
    auto staged = co_await download_update_package(controller, std::move(record), token);
    // Free before the status shows the end, so whoever sees it can go on.
    controller->end_update_operation();
    if (!staged) {
        controller->patch_update_status(
            token.is_cancelled() ? Json{{"error", nullptr}, {"progress", nullptr}, {"status", "available"}}
                                 : Json{{"error", staged.error().message}, {"progress", nullptr}, {"status", "error"}});
        co_return;
    }
    controller->set_staged_folder(*staged);
    controller->patch_update_status(Json{{"progress", 100}, {"status", "ready"}});
    // When applying is not safe yet, the status stays "ready" for a later request.
    if (!controller->can_apply_update()) co_return;
    if (auto applied = controller->request_update_apply(*staged); !applied) {
        // A refused apply keeps "ready" and shows the reason as the error.
        controller->patch_update_status(Json{{"error", applied.error().message}, {"status", "ready"}});
    }
}

}  // namespace veldra
