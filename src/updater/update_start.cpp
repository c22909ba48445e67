#include "updater/update_start.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "backend/install/app_manifest.hpp"
#include "backend/util/files.hpp"
#include "platform/detached_process.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/running_processes.hpp"
#include "platform/update_files.hpp"
#include "updater/update_job.hpp"

namespace veldra {

using namespace update;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::optional<platform::FolderGate> open_update_gate(const fs::path& app, std::error_code& ec) {
    ec.clear();
    if (auto handed = platform::FolderGate::inherited(app, kGateFile)) return handed;
    return platform::FolderGate::open(app, kGateFile, ec);
}

namespace {

struct PendingRecord {
    // Cut off as it was written: the write is flushed before anything moves.
    bool torn = false;
    // None when the record cannot be read, and is no torn write either.
    std::optional<fs::path> staged;
    // The new version the update moves in, where the record says.
    std::optional<std::uint64_t> new_exe_inode;
    std::optional<std::string> new_manifest;
};

// The record's text as written, cut off anywhere: its head, or its head and
// part of the path; a file system may leave zeros where the rest would be.
bool torn_record(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    constexpr std::string_view head = R"({"staged":")";
    if (text.size() <= head.size()) return head.starts_with(text);
    return text.starts_with(head) && !text.ends_with("\"}") && text.find('\0') == std::string_view::npos;
}

std::optional<PendingRecord> read_pending(const fs::path& app) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(app / kPendingFile, ec))) return std::nullopt;
    // Never waits on what stands there: a FIFO or a link is refused.
    auto bytes = read_worker_file(app / kPendingFile, 64 * 1024);
    PendingRecord record;
    if (!bytes) return record;
    auto parsed = parse_json(*bytes);
    const Json& staged = parsed && parsed->is_object() ? json_at(*parsed, {"staged"}) : Json();
    if (staged.is_string() && !staged.get<std::string>().empty()) {
        record.staged = fs::path(staged.get<std::string>());
        if (const Json& inode = json_at(*parsed, {kPendingExeInode}); inode.is_number_unsigned()) {
            record.new_exe_inode = inode.get<std::uint64_t>();
        }
        if (const Json& hash = json_at(*parsed, {kPendingManifest}); hash.is_string()) {
            record.new_manifest = hash.get<std::string>();
        }
    } else {
        record.torn = !parsed && torn_record(*bytes);
    }
    return record;
}

// The data home a staged folder belongs to: "<home>/updates/install-…".
std::optional<fs::path> home_of(const fs::path& staged) {
    if (!staged.filename().string().starts_with("install-") || staged.parent_path().filename() != "updates") {
        return std::nullopt;
    }
    return staged.parent_path().parent_path();
}

// Whether what stands in the folder is the new version an update moved in
// (its program's file, or its app hash): none when nothing says what that is.
std::optional<bool> holds_new_version(const fs::path& app, const std::string& app_hash,
                                      std::optional<std::uint64_t> new_exe_inode,
                                      const std::optional<std::string>& new_manifest) {
    if (!new_exe_inode && !new_manifest) return std::nullopt;
    if (new_manifest && app_hash != *new_manifest) return false;
    if (new_exe_inode && inode_of(app / exe_name()) != new_exe_inode) return false;
    return true;
}

// Every shipped file in place with its content, and not the new version the
// pending update moved in: the folder was installed again over that update,
// which no longer stops a start.
bool installed_again(const fs::path& app, const std::optional<PendingRecord>& record) {
    if (!record || !record->staged) return false;
    const auto hash = verify_app_manifest(app);
    return hash && holds_new_version(app, *hash, record->new_exe_inode, record->new_manifest) == false;
}

// The same for an update whose record is gone, told from its staged
// folder: its journal and its release. A whole folder that is not known to
// be that update's new version was installed again.
bool installed_again(const fs::path& app, const fs::path& staged) {
    const auto hash = verify_app_manifest(app);
    if (!hash) return false;
    auto journal = read_json_file(staged / kJournalFile);
    const Json& swapped = journal && journal->is_object() ? json_at(*journal, {kSwappedExe}) : Json();
    const auto new_exe = swapped.is_number_unsigned() ? std::optional(swapped.get<std::uint64_t>())
                                                      : inode_of(staged / "stage" / exe_name());
    const auto release = staged_release(staged);
    const Json& signed_hash = release ? json_at(*release, {"appManifestSha256"}) : Json();
    const auto new_manifest = signed_hash.is_string() ? std::optional(signed_hash.get<std::string>()) : std::nullopt;
    return holds_new_version(app, *hash, new_exe, new_manifest) != true;
}

}  // namespace

std::optional<fs::path> pending_update(const fs::path& app) {
    auto record = read_pending(app);
    if (!record) return std::nullopt;
    return record->staged.value_or(fs::path());
}

std::string unsettled_update_message(const std::optional<fs::path>& data_home) {
    if (!data_home) {
        return std::string("Thư mục app có một bản cập nhật chưa xong nhưng không đọc được ") + kPendingFile +
               ". Hãy mở app bằng thư mục dữ liệu đã cài bản cập nhật để hoàn tất, rồi mở lại.";
    }
    return "Bản cập nhật của thư mục dữ liệu " + data_home->string() +
           " chưa xong nên app chưa mở. Hãy mở app bằng chính thư mục dữ liệu đó (VELDRA_HOME) để hoàn tất cập "
           "nhật, rồi mở lại." +
           kReinstallAdvice;
}

std::string no_share_reason(const std::error_code& why) {
    return std::string("Không giữ được khóa ") + kGateFile +
           " của thư mục app nên không cập nhật được khi app đang chạy: " + platform::error_text(why);
}

namespace {

// Logged by a start that ends an applier past its update's bound.
constexpr const char* kApplierOverdue = "Trình cập nhật quá hạn; đã dừng để xử lý bản cập nhật.";
// Running copies hold the gate shared for their whole life: one that is
// ending is waited for, one that stays is not.
constexpr milliseconds kRecoveryGateWait{30000};
// A process sent SIGKILL ends at once, unless the machine is very busy.
constexpr milliseconds kProcessEndWait{30000};
// After its new version's health limit, an applier writes the outcome or
// rolls back: renames and small files, done in well under this.
constexpr std::uint64_t kApplierMarginMs = 15000;

bool applier_overdue(const Json& journal) {
    const Json& until = json_at(journal, {kHealthUntil});
    return until.is_number_unsigned() && monotonic_ms() >= until.get<std::uint64_t>() + kApplierMarginMs;
}

// Settles one staged folder whose outcome never reached its data home,
// with the gate of the folder it was applied to held exclusively and no
// applier at work on it.
// Whether the folder is whole: the update kept, or rolled back completely.
bool settle_folder(const fs::path& staged, const Result<UpdateJob>& job, const fs::path& data_home) {
    auto journal = read_json_file(staged / kJournalFile);
    const Json recorded =
        journal && journal->is_object() && json_at(*journal, {kOutcome}).is_object() ? json_at(*journal, {kOutcome}) : Json();
    const auto release = staged_release(staged);
    const Json version = release ? json_at(*release, {"version"}) : Json();
    // The new version's marker: it passed its check, whatever ended the
    // applier before the outcome was recorded.
    const bool proven = recorded.is_null() && version.is_string() && marker_matches(staged / kHealthFile, version);
    const bool updated =
        proven || (!recorded.is_null() && json_equal(json_at(recorded, {"status"}), Json("updated")));
    std::optional<Error> rollback_error;
    Json result;
    if (proven) {
        result = Json{{"status", "updated"}, {"version", version}};
    } else if (updated) {
        // The new version proved itself; only its outcome is missing.
        result = recorded;
    } else {
        if (!job) {
            rollback_error = job.error();
        } else if (auto rolled = rollback_update(job->root, staged); !rolled) {
            rollback_error = rolled.error();
        }
        if (recorded.is_null()) {
            // Started for its check and still unproven past its limit.
            const bool silent = journal && journal->is_object() && health_limit_passed(*journal);
            result = failure_result(Error{silent ? kNewVersionSilent : kUpdateInterrupted, {}}, rollback_error);
        } else {
            // The failure is the one recorded; the rollback is as it stands now.
            result = recorded;
            result["rollbackError"] = rollback_error ? Json(rollback_error->message) : Json(nullptr);
        }
    }
    auto written = write_results(data_home, staged, result);
    if (updated && written) clean_up(data_home, staged, release.value_or(Json::object()));
    for (const auto* e : {rollback_error ? &*rollback_error : nullptr, written ? nullptr : &written.error()}) {
        if (e) append_log(staged, *e);
    }
    return !rollback_error;
}

// Whether the new version in `staged` has proven itself, or its applier
// recorded an outcome: either way, settling it keeps nothing unproven.
bool update_decided(const fs::path& staged) {
    auto journal = read_json_file(staged / kJournalFile);
    if (journal && journal->is_object() && json_at(*journal, {kOutcome}).is_object()) return true;
    const auto release = staged_release(staged);
    const Json version = release ? json_at(*release, {"version"}) : Json();
    return version.is_string() && marker_matches(staged / kHealthFile, version);
}

// The processes running `program` for the update in `staged`: `flag`
// followed by that folder among their arguments.
std::vector<pid_t> update_processes(const fs::path& program, std::string_view flag, const fs::path& staged) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(program, ec);
    if (ec) return {};
    std::vector<pid_t> found;
    for (const pid_t pid : platform::processes_using({canonical}, ec)) {
        const auto args = platform::process_arguments(pid);
        const auto at = std::ranges::find(args, flag);
        if (at != args.end() && std::next(at) != args.end() && same_entry(fs::path(*std::next(at)), staged)) {
            found.push_back(pid);
        }
    }
    return found;
}

void kill_all(const std::vector<pid_t>& pids, const Error& why) {
    for (const pid_t pid : pids) {
        log_line(Error{why.message, {std::to_string(pid)}});
        ::kill(pid, SIGKILL);
    }
}

// An applier that has not finished by its update's bound (its new
// version's health limit and a margin for what follows) is stopped, say, or
// frozen: it counts as dead. Ended, so that its update can be settled from
// its journal. Whether it was.
bool kill_overdue_applier(const fs::path& staged) {
    auto journal = read_json_file(staged / kJournalFile);
    if (!journal || !journal->is_object() || !applier_overdue(*journal) || !applier_at_work(staged)) return false;
    const auto pids = update_processes(staged / platform::executable_name("update-helper"), "--apply-update", staged);
    kill_all(pids, Error{kApplierOverdue, {}});
    for (const pid_t pid : pids) {
        std::error_code ec;
        (void)platform::wait_for_process_end(pid, kProcessEndWait, ec);
    }
    return !pids.empty();
}

// What keeps the folder closed past its time, ended: an applier past its
// update's bound, and a new version started for its check, unproven past
// its limit, whose applier is gone (stopped, say, or stuck in a dialog).
void kill_overdue_update_processes(const fs::path& app) {
    const auto staged = pending_update(app);
    if (!staged || staged->empty()) return;
    (void)kill_overdue_applier(*staged);
    auto journal = read_json_file(*staged / kJournalFile);
    if (!journal || !journal->is_object() || !health_limit_passed(*journal)) return;
    if (update_decided(*staged) || applier_at_work(*staged)) return;
    kill_all(update_processes(app / exe_name(), "--update-health", *staged), Error{kNewVersionSilent, {}});
}

}  // namespace

PendingSettle settle_pending_update(const fs::path& app) {
    using Kind = PendingSettle::Kind;
    const auto record = read_pending(app);
    if (!record) return {};
    const auto stuck = [&](const Error& why, const std::optional<fs::path>& home) {
        log_line(why);
        if (installed_again(app, record)) {
            log_line(Error{kPendingSuperseded, {}});
            remove_pending(app);
            return PendingSettle{Kind::Settled, {}};
        }
        return PendingSettle{Kind::Stuck, unsettled_update_message(home)};
    };
    // Torn, or written just before the journal: nothing has moved.
    if (record->torn || (record->staged && inode_of(*record->staged) && !inode_of(*record->staged / kJournalFile))) {
        remove_pending(app);
        return {Kind::Settled, {}};
    }
    if (!record->staged) return stuck(Error{kPendingLost, {(app / kPendingFile).string()}}, std::nullopt);
    const fs::path staged = *record->staged;
    auto job = read_update_job(staged);
    if (!job || !same_entry(job->root, app)) {
        // Nothing here says how to put the folder back: the record stays for
        // the data home it names, whose start settles it from its journal.
        return stuck(Error{kPendingLost, {job ? "Sai thư mục cập nhật." : job.error().full(), staged.string()}},
                     home_of(staged));
    }
    if (!inode_of(staged / kFolderResultFile)) {
        std::error_code ec;
        auto lock = platform::try_lock_folder(staged, ec);
        if (!lock && ec) return stuck(system_error(ec), job->data);
        // Its applier is at work, on a lock file other than ours.
        if (!lock) return {Kind::Busy, {}};
        if (!settle_folder(staged, job, job->data)) return stuck(Error{kPendingLost, {staged.string()}}, job->data);
    }
    if (inode_of(staged / kFolderResultFile)) remove_pending(app);
    return {Kind::Settled, {}};
}

StartShare take_share_after_settling_updates(platform::FolderGate& gate, const fs::path& app,
                                             const fs::path& data_home, const std::function<void()>& on_wait) {
    using Kind = PendingSettle::Kind;
    std::error_code ec;
    bool told = false;
    bool settled = false;
    bool own_tried = false;
    // Two starts that find a record at once back off unevenly.
    const auto pause = milliseconds(10 + platform::current_process_id() % 7);
    auto last_look = Clock::time_point();
    for (;;) {
        if (gate.try_take(platform::FolderLock::Shared, ec)) {
            if (settled || !pending_update(app)) return {.held = true};
            // Made exclusive in one step, or not at all.
            if (gate.try_take(platform::FolderLock::Exclusive, ec)) {
                const auto outcome = settle_pending_update(app);
                if (outcome.kind == Kind::Stuck && !own_tried) {
                    // The update may be this data home's own: settled from its journal.
                    own_tried = true;
                    (void)recover_interrupted_updates(data_home, &gate, app);
                    continue;
                }
                if (outcome.kind == Kind::Stuck) {
                    gate.release();
                    return {.refusal = outcome.message};
                }
                settled = outcome.kind != Kind::Busy;
                if (settled) continue;
                gate.release();
            } else if (ec) {
                // A gate that can only be shared: nothing here can move files,
                // and a folder installed again runs as it is.
                if (installed_again(app, read_pending(app))) {
                    settled = true;
                    continue;
                }
                const auto staged = pending_update(app);
                log_line(Error{kPendingLost, {system_error(ec).message}});
                gate.release();
                return {.refusal = unsettled_update_message(staged && !staged->empty() ? home_of(*staged)
                                                                                       : std::nullopt)};
            } else {
                // Another start holds a share: it settles, or we do next time.
                gate.release();
            }
        } else if (ec) {
            return {.error = ec};
        } else if (Clock::now() - last_look >= milliseconds(500)) {
            last_look = Clock::now();
            kill_overdue_update_processes(app);
        }
        if (!told && on_wait) on_wait();
        told = true;
        std::this_thread::sleep_for(pause);
    }
}

std::optional<std::string> wait_for_update_without_gate(const fs::path& app, const std::function<void()>& on_wait) {
    for (bool told = false;; told = true) {
        const auto record = read_pending(app);
        if (!record || record->torn) return std::nullopt;
        if (!record->staged) return unsettled_update_message(std::nullopt);
        const fs::path staged = *record->staged;
        if (inode_of(staged) && !inode_of(staged / kJournalFile)) return std::nullopt;
        if (inode_of(staged / kFolderResultFile)) return std::nullopt;
        if (!applier_at_work(staged)) {
            if (installed_again(app, record)) return std::nullopt;
            return unsettled_update_message(home_of(staged));
        }
        if (!told && on_wait) on_wait();
        std::this_thread::sleep_for(milliseconds(50));
    }
}

HealthHold hold_folder_until_update_decided(platform::FolderGate& gate, const fs::path& app, const fs::path& staged) {
    for (auto last_look = Clock::now(); applier_at_work(staged); std::this_thread::sleep_for(milliseconds(20))) {
        if (Clock::now() - last_look < milliseconds(500)) continue;
        last_look = Clock::now();
        (void)kill_overdue_applier(staged);
    }
    if (const auto pending = pending_update(app); pending && same_entry(*pending, staged)) {
        // Cut off before it wrote the outcome: this start, the new version,
        // keeps the folder closed until it has proven itself, then keeps it.
        while (!update_decided(staged)) {
            auto journal = read_json_file(staged / kJournalFile);
            if (journal && journal->is_object() && health_limit_passed(*journal)) {
                log_line(Error{kNewVersionSilent, {}});
                return HealthHold::Overdue;
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
        (void)settle_pending_update(app);
    }
    std::error_code ec;
    if (!gate.try_take(platform::FolderLock::Shared, ec)) log_line(system_error(ec));
    return HealthHold::Shared;
}

Status start_update_settler(const fs::path& staged, pid_t ending) {
    auto started = platform::start_detached({.program = staged / platform::executable_name("update-helper"),
                                             .arguments = {kSettleUpdateFlag, staged.string(), std::to_string(ending)},
                                             .stderr_log = staged / "helper.log",
                                             .folder = staged});
    if (!started) return fail(system_error(started.error()));
    return {};
}

Status settle_update_after(const std::string& staged_text, pid_t ending) {
    const fs::path staged(staged_text);
    auto job = read_update_job(staged);
    if (!job) return fail(std::move(job.error()));
    std::error_code ec;
    if (!platform::wait_for_process_end(ending, kProcessEndWait, ec)) return fail(kOldAppRunning);
    // Its backend ends with it, a moment later: nothing of the new version
    // may run from the folder while it is put back.
    const auto deadline = Clock::now() + kProcessEndWait;
    for (;;) {
        auto alone = no_other_copy_running(job->root);
        if (alone) break;
        if (Clock::now() >= deadline) return fail(std::move(alone.error()));
        std::this_thread::sleep_for(milliseconds(50));
    }
    auto gate = platform::FolderGate::open(job->root, kGateFile, ec);
    if (!gate) return fail(system_error(ec));
    if (!gate->take(platform::FolderLock::Exclusive, kRecoveryGateWait, nullptr, ec)) {
        return fail(ec ? system_error(ec) : Error{kRecoveryWaited, {}});
    }
    const auto pending = pending_update(job->root);
    // Settled meanwhile by a start, or never this update's.
    if (!pending || pending->empty() || !same_entry(*pending, staged)) return {};
    if (const auto outcome = settle_pending_update(job->root); outcome.kind != PendingSettle::Kind::Settled) {
        return fail(outcome.message.empty() ? std::string(kApplierBusy) : outcome.message);
    }
    return {};
}

bool recover_interrupted_updates(const fs::path& data_home, platform::FolderGate* share, const fs::path& share_app) {
    const fs::path updates = data_home / "updates";
    // Listed first: finishing an update removes other folders.
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(updates, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("install-")) folders.push_back(it->path());
    }
    bool settled = false;
    for (const auto& staged : folders) {
        if (!inode_of(staged / kJournalFile) || inode_of(staged / kFolderResultFile)) continue;
        std::error_code probe;
        auto lock = platform::try_lock_folder(staged, probe);
        if (!lock || inode_of(staged / kFolderResultFile)) continue;
        // The folder it was applied to, closed to starts while it is settled.
        auto job = read_update_job(staged);
        std::optional<platform::FolderGate> own;
        platform::FolderGate* gate = nullptr;
        if (job) {
            if (share && same_entry(job->root, share_app)) {
                gate = share;
            } else if ((own = platform::FolderGate::open(job->root, kGateFile, probe))) {
                gate = &*own;
            }
            if (!gate || !gate->take(platform::FolderLock::Exclusive, kRecoveryGateWait, nullptr, probe)) {
                append_log(staged, probe ? system_error(probe) : Error{kRecoveryWaited, {}});
                continue;
            }
        }
        const auto pending = job ? pending_update(job->root) : std::nullopt;
        // A record no one can read is this update's too: nothing else is half done here.
        const bool named = pending && (pending->empty() || same_entry(*pending, staged));
        if (job && !named && !update_decided(staged) && installed_again(job->root, staged)) {
            // Installed again since: what stands there is not this update's
            // to put back, and a program may run from it.
            if (auto written = write_results(data_home, staged, failure_result(Error{kUpdateSuperseded, {}}, std::nullopt));
                !written) {
                append_log(staged, written.error());
            }
        } else {
            settle_folder(staged, job, data_home);
        }
        // Settled: the folder no longer says that it is in the middle of an update.
        if (job && named && inode_of(staged / kFolderResultFile)) remove_pending(job->root);
        if (gate == share && share) (void)share->try_take(platform::FolderLock::Shared, probe);
        settled = true;
    }
    return settled;
}

}  // namespace veldra