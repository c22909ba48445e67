#include "updater/update_applier.hpp"

#include <algorithm>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/install/app_manifest.hpp"
#include "backend/updates/package_checks.hpp"
#include "backend/util/files.hpp"
#include "backend/util/text.hpp"
#include "platform/detached_process.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/update_files.hpp"
#include "platform/version/version.hpp"
#include "updater/update_job.hpp"
#include "updater/update_start.hpp"

namespace veldra {

namespace {

using namespace update;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kRunningVersion = kVersionText;

const std::vector<std::string> kNewEntries = {"resources", "README.txt", "lib"};

Status sync_folders(std::initializer_list<fs::path> folders) {
    for (const auto& f : folders) {
        if (auto ec = platform::sync_to_disk(f)) return fail(system_error(ec));
    }
    return {};
}

// The journal as written: a name goes in, and the file reaches the disk,
// before its entry moves; a move that failed takes its name out again.
class Journal {
public:
    explicit Journal(fs::path path) : path_(std::move(path)) {}

    Status add(std::initializer_list<std::pair<const char*, std::string>> names) {
        for (const auto& [list, name] : names) value_[list].push_back(name);
        return write();
    }
    Status remove_last(std::initializer_list<const char*> lists) {
        for (const char* list : lists) value_[list].erase(value_[list].end() - 1);
        value_.erase(kSwappedExe);
        return write();
    }
    void set_swap(std::uint64_t inode) { value_[kSwappedExe] = inode; }
    Status set_health_until(std::uint64_t ms) {
        value_[kHealthUntil] = ms;
        return write();
    }
    Status write() { return write_json_atomic(path_, value_); }

private:
    fs::path path_;
    Json value_ = Json{{"new", Json::array()}, {"old", Json::array()}};
};

// A failed move: its name leaves the journal first, then the failure goes on.
Error undo_journal(Journal& journal, std::initializer_list<const char*> lists, Error error) {
    if (auto undone = journal.remove_last(lists); !undone) error.causes.push_back(undone.error().full());
    return error;
}

// Programs a user added to the runtime folder (the downloader, the aligner,
// models) are in no package. The new folder gets them as links to the same
// files, so the backup keeps them for a rollback; what the package ships
// under the same name stays the package's. Links are copied as links.
Status carry_runtime(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(from, ec))) return {};
    fs::create_directories(to, ec);
    if (ec) return fail(system_error(ec));
    fs::directory_iterator it(from, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path target = to / it->path().filename();
        const auto status = it->symlink_status(ec);
        if (ec) break;
        const auto there = fs::symlink_status(target, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) break;
        ec.clear();
        if (fs::is_directory(status)) {
            if (fs::exists(there) && !fs::is_directory(there)) continue;
            VD_TRY(carry_runtime(it->path(), target));
        } else if (fs::exists(there) || fs::is_symlink(there)) {
            continue;
        } else if (fs::is_symlink(status)) {
            fs::copy_symlink(it->path(), target, ec);
        } else if (fs::is_regular_file(status)) {
            fs::create_hard_link(it->path(), target, ec);
        }
        if (ec) break;
    }
    if (ec) return fail(system_error(ec));
    return sync_folders({to});
}

Status move_entries(const fs::path& app, const fs::path& staged, Journal& journal) {
    const fs::path backup = staged / "backup";
    const fs::path stage = staged / "stage";
    for (const auto& name : installed_entries()) {
        if (name == exe_name()) continue;
        if (veldra::is_symlink(app / name)) return fail(kEntryIsLink);
        auto there = entry_exists(app / name);
        if (!there) return fail(std::move(there.error()));
        if (!*there) continue;
        VD_TRY(journal.add({{"old", name}}));
        if (auto ec = platform::move_no_replace(app / name, backup / name)) {
            return fail(
                undo_journal(journal, {"old"}, Error{"Không thay thế được " + name + ".", {platform::error_text(ec)}}));
        }
        VD_TRY(sync_folders({app, backup}));
    }
    for (const auto& name : kNewEntries) {
        auto there = entry_exists(stage / name);
        if (!there) return fail(std::move(there.error()));
        if (!*there) continue;
        VD_TRY(journal.add({{"new", name}}));
        if (auto ec = platform::move_no_replace(stage / name, app / name)) {
            return fail(undo_journal(journal, {"new"}, system_error(ec)));
        }
        VD_TRY(sync_folders({app, stage}));
    }
    // Only into a "resources" the package brought: anything else in the
    // folder would stand in the way of a rollback.
    if (fs::is_directory(fs::symlink_status(app / "resources")) && fs::exists(backup / "resources")) {
        VD_TRY(carry_runtime(backup / "resources" / "runtime", app / "resources" / "runtime"));
    }

    const std::string exe = exe_name();
    if (veldra::is_symlink(app / exe)) return fail(kEntryIsLink);
    std::error_code ec;
    const auto new_id = platform::entry_id(stage / exe, ec);
    if (!new_id) return fail(ec ? system_error(ec) : Error{"Thiếu chương trình trong gói cập nhật.", {}});
    auto old_there = entry_exists(app / exe);
    if (!old_there) return fail(std::move(old_there.error()));
    if (!*old_there) {
        VD_TRY(journal.add({{"new", exe}}));
        if (auto err = platform::move_no_replace(stage / exe, app / exe)) {
            return fail(undo_journal(journal, {"new"}, system_error(err)));
        }
        return sync_folders({app, stage});
    }
    journal.set_swap(new_id->inode);
    VD_TRY(journal.add({{"old", exe}, {"new", exe}}));
    if (auto err = platform::exchange_entries(stage / exe, app / exe)) {
        return fail(undo_journal(journal, {"old", "new"},
                                 Error{"Không thay thế được " + exe + ".", {platform::error_text(err)}}));
    }
    VD_TRY(sync_folders({app, stage}));
    // The old program now stands in "stage"; the journal already names it as
    // moved aside, and the rollback looks for it there as well.
    if (auto err = platform::move_no_replace(stage / exe, backup / exe)) {
        return fail(Error{"Không thay thế được " + exe + ".", {platform::error_text(err)}});
    }
    return sync_folders({stage, backup});
}

// Gone for good (the folder flushed) before anything moves: with a journal,
// a marker of the release's version is then the new version's own proof.
Status drop_health_marker(const fs::path& staged) {
    std::error_code ec;
    if (fs::remove(staged / kHealthFile, ec); ec) return fail(system_error(ec));
    return sync_folders({staged});
}


// The new version shares the applier's exclusive hold of the gate: it
// keeps the folder closed to starts until this applier has ended.
Status check_health(const fs::path& app, const std::string& staged_text, const fs::path& data, const Json& release,
                    const ApplierTimes& times, const platform::FolderGate& gate) {
    const fs::path marker = fs::path(staged_text) / kHealthFile;
    std::error_code ec;
    auto started = platform::start_detached({.program = app / exe_name(),
                                             .arguments = {"--update-health", staged_text},
                                             .inherit_streams = true,
                                             .folder = app,
                                             .environment = {{"VELDRA_HOME", data.string()}},
                                             .handed_fd = gate.descriptor()});
    if (!started) return fail(system_error(started.error()));
    const Json& version = json_at(release, {"version"});
    const auto begin = Clock::now();
    for (;;) {
        // Looked at before the time limit: a marker written during the last
        // interval still counts.
        if (marker_matches(marker, version)) return {};
        if (Clock::now() - begin >= times.health) {
            started->kill();
            std::this_thread::sleep_for(times.settle);
            return fail(kNewVersionSilent);
        }
        const bool ended = started->wait_for_end(std::chrono::milliseconds(0), ec);
        if (ec) {
            // Not left running on what the rollback restores.
            started->kill();
            return fail(system_error(ec));
        }
        if (ended) {
            if (marker_matches(marker, version)) return {};
            return fail(kNewVersionEnded);
        }
        std::this_thread::sleep_for(times.health_poll);
    }
}

Status record_outcome(const fs::path& staged, const Json& result) {
    auto journal = read_json_file(staged / kJournalFile);
    if (!journal) return fail(std::move(journal.error()));
    if (!journal->is_object()) return fail(kInvalidJournal);
    (*journal)[kOutcome] = result;
    return write_json_atomic(staged / kJournalFile, *journal);
}

// Written in place, not through a temporary: a write cut off leaves a torn
// record, never a stray file in the application folder, and a torn record
// can only be one written before anything moved. It also says what the new
// version is (its program's file and its app hash), so that a folder
// installed again later can be told from one this update filled.
Status write_pending(const fs::path& app, const fs::path& staged, const Json& manifest_hash) {
    std::error_code gone;
    // Never written through whatever stands there.
    if (fs::remove(app / kPendingFile, gone); gone) return fail(system_error(gone));
    Json record{{"staged", staged.string()}, {kPendingManifest, manifest_hash}};
    if (const auto id = platform::entry_id(staged / "stage" / exe_name(), gone)) record[kPendingExeInode] = id->inode;
    if (auto ec = platform::write_file_synced(app / kPendingFile, canonical_json(record))) {
        return fail(system_error(ec));
    }
    return sync_folders({app});
}

// The program named by the job (or the installed one) started again as the
// user would start it, with the gate (when given) handed to it as its share;
// the failure that led here when it started.
Error relaunch_old_version(const UpdateJob& job, Error failure, std::optional<platform::FolderGate>& gate) {
    const Json& previous = json_at(job.job, {"previousExe"});
    std::string exe = exe_name();
    if (previous.is_string()) {
        if (auto allowed = allowed_relaunch_exe(previous.get<std::string>())) exe = *allowed;
    }
    std::optional<int> handed;
    std::error_code ec;
    if (gate && gate->try_take(platform::FolderLock::Shared, ec)) handed = gate->descriptor();
    auto relaunched = platform::start_detached({.program = job.root / exe,
                                                .inherit_streams = true,
                                                .folder = job.root,
                                                .environment = {{"VELDRA_HOME", job.data.string()}},
                                                .handed_fd = handed});
    gate.reset();
    if (!relaunched) return system_error(relaunched.error());
    return failure;
}

// Whatever went wrong after the old programs ended: the old entries go back,
// the outcome is written and the old version starts again.
Error fail_update(const UpdateJob& job, const fs::path& staged, std::optional<platform::FolderGate>& gate,
                  Error failure) {
    std::optional<Error> rollback_error;
    std::error_code ec;
    // A marker that came too late must not make a recovery keep a folder
    // this rollback has begun to restore.
    if (auto dropped = drop_health_marker(staged); !dropped) log_line(dropped.error());
    if (fs::exists(staged / kJournalFile, ec)) {
        if (auto rolled = rollback_update(job.root, staged); !rolled) rollback_error = rolled.error();
    }
    const Json result = failure_result(failure, rollback_error);
    if (fs::exists(staged / kJournalFile, ec)) {
        if (auto recorded = record_outcome(staged, result); !recorded) log_line(recorded.error());
    }
    if (auto written = write_results(job.data, staged, result); !written) {
        // The restored version is started all the same; the log keeps both,
        // and the record stays for a start to write the outcome.
        log_line(written.error());
    } else {
        remove_pending(job.root);
    }
    if (rollback_error) return *rollback_error;
    // The folder is whole again: the restored program gets our hold as its share.
    return relaunch_old_version(job, std::move(failure), gate);
}

// Another copy runs from the folder: nothing was moved, and nothing is, not
// even by the journal of an earlier try. The outcome is written and the old
// version started again (a second launch of a copy still running hands over).
Error refuse_update(const UpdateJob& job, const fs::path& staged, Error failure) {
    if (auto written = write_results(job.data, staged, failure_result(failure, std::nullopt)); !written) {
        log_line(written.error());
    }
    std::optional<platform::FolderGate> none;
    return relaunch_old_version(job, std::move(failure), none);
}

Result<std::uint64_t> time_part(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

}  // namespace

ApplierSettings applier_settings() {
    ApplierSettings settings;
    settings.service = built_in_release_service();
#ifdef VELDRA_TEST_TIMINGS
    if (auto text = platform::env_raw("VELDRA_TEST_UPDATE_TIMES")) {
        std::vector<std::uint64_t> parts;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            if (auto n = time_part(rest.substr(0, comma))) parts.push_back(*n);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        milliseconds* fields[] = {&settings.times.old_app, &settings.times.health, &settings.times.health_poll,
                                  &settings.times.settle};
        for (std::size_t i = 0; i < parts.size() && i < std::size(fields); ++i) *fields[i] = milliseconds(parts[i]);
    }
#else
    (void)&time_part;
#endif
    return settings;
}

std::optional<std::string> allowed_relaunch_exe(std::string_view name) {
    if (name == legacy_exe_name() || name == exe_name()) return std::string(name);
    return std::nullopt;
}

Status wait_for_old_app(std::uint32_t pid, milliseconds limit) {
    std::error_code ec;
    if (!platform::wait_for_process_end(static_cast<pid_t>(pid), limit, ec)) return fail(kOldAppRunning);
    return {};
}

Status run_update_applier(const std::string& staged_text, std::uint32_t shell_pid, std::uint32_t backend_pid,
                          const ApplierSettings& settings) {
    auto job = read_update_job(staged_text);
    if (!job) return fail(std::move(job.error()));
    std::error_code ec;
    const fs::path staged = fs::canonical(staged_text, ec);
    if (ec) return fail(system_error(ec));
    // Held until the applier ends, however it ends: the start-up recovery
    // leaves a folder alone while its applier is at work.
    auto lock = platform::try_lock_folder(staged, ec);
    if (ec) return fail(system_error(ec));
    if (!lock) return fail(kApplierBusy);
    // The old shell's share, handed over as it started us: made exclusive
    // now when no other copy holds one, so that starts wait for the outcome
    // from here on; held until this applier ends or hands it on.
    std::optional<platform::FolderGate> gate = open_update_gate(job->root, ec);
    if (!gate) return fail(Error{no_share_reason(ec), {}});
    bool exclusive = gate->try_take(platform::FolderLock::Exclusive, ec);
    if (ec) return fail(system_error(ec));
    // A marker from an earlier try must not tell the shell that this one is ready.
    fs::remove(staged / "helper-ready", ec);
    if (ec) return fail(system_error(ec));

    if (!settings.service) return fail(kUpdatesNotConfigured);
    auto record = read_json_file(staged / "release.json");
    if (!record) return fail(std::move(record.error()));
    auto release = verify_release_manifest(*record, *settings.service);
    if (!release) return fail(std::move(release.error()));
    const Json& version_value = json_at(*release, {"version"});
    auto version = parse_version(version_value.is_string() ? version_value.get<std::string>() : std::string());
    if (!version) return fail(std::move(version.error()));
    auto running = parse_version(kRunningVersion);
    if (!running) return fail(std::move(running.error()));
    if (!version_newer(*version, *running)) return fail("Không hạ phiên bản.");
    VD_TRY(verify_update_package(staged / "stage", *release));
    // Every move is a rename, which cannot cross file systems: found out now,
    // before the old program is told to end.
    const auto app_id = platform::entry_id(job->root, ec);
    if (!app_id) return fail(system_error(ec));
    const auto stage_id = platform::entry_id(staged / "stage", ec);
    if (!stage_id) return fail(system_error(ec));
    if (app_id->device != stage_id->device) return fail(kOtherFileSystem);
    VD_TRY(atomic_write(staged / "helper-ready", "ready"));
    VD_TRY(wait_for_old_app(shell_pid, settings.times.old_app));
    VD_TRY(wait_for_old_app(backend_pid, settings.times.old_app));
    // Every other copy running from the folder, whatever its data home, holds
    // a share: nothing is moved under one. Ours have ended, so the share
    // handed over goes while we wait: two appliers never hold each other up.
    if (!exclusive) {
        gate->release();
        exclusive = gate->take(platform::FolderLock::Exclusive, settings.times.old_app, nullptr, ec);
    }
    if (!exclusive) return fail(refuse_update(*job, staged, ec ? system_error(ec) : Error{kOtherCopyRunning, {}}));
    // Whatever an earlier update left half done goes back first; one that
    // cannot be settled keeps its record, and nothing else moves.
    if (auto earlier = settle_pending_update(job->root); earlier.kind == PendingSettle::Kind::Stuck) {
        return fail(refuse_update(*job, staged, Error{earlier.message, {}}));
    } else if (earlier.kind == PendingSettle::Kind::Busy) {
        return fail(refuse_update(*job, staged, Error{kOtherCopyRunning, {}}));
    }

    auto replaced = [&]() -> Status {
        std::error_code made;
        fs::create_directories(staged / "backup", made);
        if (made) return fail(system_error(made));
        // A marker left from an earlier try must not vouch for this one.
        VD_TRY(drop_health_marker(staged));
        // The folder says, before anything moves, which journal holds it:
        // a start from now on waits. One that came before shows here, gate
        // or no gate (its lock file deleted or replaced, or no lock at all).
        VD_TRY(write_pending(job->root, staged, json_at(*release, {"appManifestSha256"})));
        VD_TRY(no_other_copy_running(job->root));
        Journal journal(staged / kJournalFile);
        VD_TRY(journal.write());
        VD_TRY(move_entries(job->root, staged, journal));
        auto installed = verify_app_manifest(job->root);
        if (!installed) return fail(std::move(installed.error()));
        const Json& signed_hash = json_at(*release, {"appManifestSha256"});
        if (!signed_hash.is_string() || signed_hash.get<std::string>() != *installed) return fail(kManifestChanged);
        VD_TRY(journal.set_health_until(monotonic_ms() + static_cast<std::uint64_t>(settings.times.health.count())));
        return check_health(job->root, staged_text, job->data, *release, settings.times, *gate);
    }();
    if (!replaced) return fail(fail_update(*job, staged, gate, std::move(replaced.error())));

    // Healthy: from here on nothing undoes the update. Recorded first, so a
    // start after a failed or cut-off write below finishes it instead.
    const Json result{{"status", "updated"}, {"version", version_value}};
    auto recorded = record_outcome(staged, result);
    VD_TRY(write_results(job->data, staged, result));
    remove_pending(job->root);
    clean_up(job->data, staged, *release);
    return recorded;
}

}  // namespace veldra
