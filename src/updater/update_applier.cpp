#include "updater/update_applier.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/util/files.hpp"
#include "backend/util/text.hpp"
#include "backend/install/app_manifest.hpp"
#include "platform/files.hpp"
#include "platform/detached_process.hpp"
#include "platform/process.hpp"
#include "platform/running_processes.hpp"
#include "platform/update_files.hpp"
#include "platform/version/version.hpp"
#include "backend/updates/package_checks.hpp"
#include "updater/update_job.hpp"

namespace veldra {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kRunningVersion = kVersionText;
// The executable's identity while it is swapped, so that the rollback can
// tell the new one from the old whichever side of the swap it stopped on.
constexpr const char* kSwappedExe = "newExeInode";
// When the new version must have proven itself, on the system's monotonic
// clock: whoever finds it unproven later ends it, its applier gone or not.
constexpr const char* kHealthUntil = "healthUntil";

std::uint64_t monotonic_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
}

// Whether the journal's health limit has passed.
bool health_limit_passed(const Json& journal) {
    const Json& until = json_at(journal, {kHealthUntil});
    return until.is_number_unsigned() && monotonic_ms() >= until.get<std::uint64_t>();
}

std::string exe_name() { return platform::executable_name("VELDARIS"); }
std::string legacy_exe_name() { return platform::executable_name("VELDRA"); }

// Everything the applier may move, in the order it moves them aside. The
// executable comes last, and goes in one swap, so that a startable program
// stands in the folder at every moment.
std::vector<std::string> installed_entries() {
    return {"resources", "README.txt", "lib", legacy_exe_name(), exe_name()};
}
const std::vector<std::string> kNewEntries = {"resources", "README.txt", "lib"};

Error system_error(const std::error_code& ec) { return Error{platform::error_text(ec), {}}; }

void log_line(const Error& error) {
    const std::string line = "Update: " + error.full() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Said where the folder's own applier says things: its "helper.log".
void append_log(const fs::path& staged, const Error& error) {
    std::FILE* log = std::fopen((staged / "helper.log").c_str(), "ae");
    if (!log) return;
    std::fprintf(log, "Update: %s\n", error.full().c_str());
    std::fclose(log);
}

Result<bool> entry_exists(const fs::path& path) {
    std::error_code ec;
    auto id = platform::entry_id(path, ec);
    if (ec) return fail(system_error(ec));
    return id.has_value();
}

std::optional<ino_t> inode_of(const fs::path& path) {
    std::error_code ec;
    auto id = platform::entry_id(path, ec);
    if (!id) return std::nullopt;
    return id->inode;
}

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

bool marker_matches(const fs::path& marker, const Json& version) {
    auto health = read_json_file(marker);
    return health && health->is_object() && json_equal(json_at(*health, {"version"}), version);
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

Json failure_result(const Error& failure, const std::optional<Error>& rollback) {
    return Json{{"error", failure.message},
                {"rollbackError", rollback ? Json(rollback->message) : Json(nullptr)},
                {"status", "rolled-back"}};
}

// The outcome, recorded in the journal before it is shown anywhere: a start
// that finds a journal with an outcome and no "result.json" writes that
// outcome rather than undoing or guessing.
constexpr const char* kOutcome = "outcome";

Status record_outcome(const fs::path& staged, const Json& result) {
    auto journal = read_json_file(staged / kJournalFile);
    if (!journal) return fail(std::move(journal.error()));
    if (!journal->is_object()) return fail(kInvalidJournal);
    (*journal)[kOutcome] = result;
    return write_json_atomic(staged / kJournalFile, *journal);
}

// The data home's record first: the folder's, written last, says that the
// outcome has reached it.
Status write_results(const fs::path& data, const fs::path& staged, const Json& result) {
    VD_TRY(write_json_atomic(data / "updates" / "last-result.json", result));
    return write_json_atomic(staged / kFolderResultFile, result);
}

// Written in place, not through a temporary: a write cut off leaves a torn
// record, never a stray file in the application folder, and a torn record
// can only be one written before anything moved.
Status write_pending(const fs::path& app, const fs::path& staged) {
    std::error_code gone;
    // Never written through whatever stands there.
    if (fs::remove(app / kPendingFile, gone); gone) return fail(system_error(gone));
    if (auto ec = platform::write_file_synced(app / kPendingFile, canonical_json(Json{{"staged", staged.string()}}))) {
        return fail(system_error(ec));
    }
    return sync_folders({app});
}

// Every other copy running from the folder, whatever became of its lock
// file, found by the kernel's own view: a desktop program that maps the
// folder's files (its module), or a backend running the folder's program.
// A start still at the gate maps nothing of the folder yet and starts
// again from the folder's program once the update is over: it may stay.
Status no_other_copy_running(const fs::path& app) {
    std::error_code ec;
    const fs::path root = fs::canonical(app, ec);
    if (ec) return fail(system_error(ec));
    std::vector<fs::path> files;
    std::vector<fs::path> programs;
    for (const auto& name : installed_entries()) {
        (name == exe_name() || name == legacy_exe_name() ? programs : files).push_back(root / name);
    }
    const bool mapping = !platform::processes_using(files, ec).empty();
    if (ec) return fail(system_error(ec));
    if (mapping) return fail(kOtherCopyRunning);
    const auto running = platform::processes_using(programs, ec);
    if (ec) return fail(system_error(ec));
    for (const pid_t pid : running) {
        const auto args = platform::process_arguments(pid);
        if (std::ranges::find(args, std::string_view("--backend")) != args.end()) return fail(kOtherCopyRunning);
    }
    return {};
}

void remove_pending(const fs::path& app) {
    std::error_code ec;
    if (fs::remove(app / kPendingFile, ec); ec) log_line(system_error(ec));
    if (auto err = platform::sync_to_disk(app)) log_line(system_error(err));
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

void clean_up(const fs::path& data, const fs::path& staged, const Json& release) {
    const fs::path updates = data / "updates";
    const Json& sha = json_at(release, {"sha256"});
    if (sha.is_string()) {
        const std::string name = sha.get<std::string>() + ".zip";
        if (name.find('/') == std::string::npos && safe_relative_path(name)) {
            std::error_code ec;
            fs::remove(updates / "downloads" / name, ec);
        }
    }
    std::error_code ec;
    for (fs::directory_iterator it(updates, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == staged.filename().string() || !name.starts_with("install-")) continue;
        std::error_code probe;
        if (!fs::exists(it->path() / kHealthFile, probe)) continue;
        (void)remove_dir_within(it->path(), updates);
    }
}

// The release the folder was staged for, when its signed record holds.
std::optional<Json> staged_release(const fs::path& staged) {
    const auto service = built_in_release_service();
    auto record = read_json_file(staged / "release.json");
    if (!service || !record) return std::nullopt;
    auto verified = verify_release_manifest(*record, *service);
    if (!verified) return std::nullopt;
    return std::move(*verified);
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
           "nhật, rồi mở lại.";
}

std::string no_share_reason(const std::error_code& why) {
    return std::string("Không giữ được khóa ") + kGateFile +
           " của thư mục app nên không cập nhật được khi app đang chạy: " + platform::error_text(why);
}

bool applier_at_work(const fs::path& staged) {
    std::error_code ec;
    auto lock = platform::try_lock_folder(staged, ec);
    return !lock && !ec;
}

Status rollback_update(const fs::path& app, const fs::path& staged) {
    auto journal = read_json_file(staged / kJournalFile);
    if (!journal) return fail(std::move(journal.error()));
    // Every name is checked before anything moves: a journal we cannot trust
    // moves nothing at all.
    const auto names = installed_entries();
    auto list = [&](const char* key) -> Result<std::vector<std::string>> {
        const Json& value = journal->is_object() ? json_at(*journal, {key}) : Json();
        if (!value.is_array()) return fail(kInvalidJournal);
        std::vector<std::string> out;
        for (const auto& item : value) {
            if (!item.is_string()) return fail(kInvalidJournal);
            if (std::ranges::find(names, item.get<std::string>()) == names.end()) return fail(kInvalidJournalPath);
            out.push_back(item.get<std::string>());
        }
        return out;
    };
    auto added = list("new");
    if (!added) return fail(std::move(added.error()));
    auto moved_aside = list("old");
    if (!moved_aside) return fail(std::move(moved_aside.error()));
    const fs::path backup = staged / "backup";
    const fs::path failed = staged / "failed";
    const fs::path stage = staged / "stage";
    std::error_code ec;
    fs::create_directories(failed, ec);
    if (ec) return fail(system_error(ec));

    std::optional<Error> first;
    auto keep = [&first](Error e) {
        if (!first) first = std::move(e);
    };
    auto move = [&](const fs::path& from, const fs::path& to, const std::string& name) {
        if (auto err = platform::move_no_replace(from, to)) keep(Error{platform::error_text(err), {name}});
    };
    auto was_aside = [&](const std::string& name) {
        return std::ranges::find(*moved_aside, name) != moved_aside->end();
    };
    auto in_list = [](const std::vector<std::string>& l, const std::string& name) {
        return std::ranges::find(l, name) != l.end();
    };

    // The swapped executable first, and back in one swap, so a startable
    // program stays in place throughout.
    const std::string exe = exe_name();
    const Json& swap = journal->is_object() ? json_at(*journal, {kSwappedExe}) : Json();
    const bool swapped = swap.is_number_unsigned() && in_list(*added, exe) && was_aside(exe);
    if (swapped) {
        const auto new_inode = swap.get<std::uint64_t>();
        const fs::path installed = app / exe;
        if (inode_of(installed) == new_inode) {
            const fs::path partner = inode_of(backup / exe) ? backup / exe : stage / exe;
            if (auto err = platform::exchange_entries(installed, partner))
                keep(Error{platform::error_text(err), {exe}});
        } else if (!inode_of(installed) && inode_of(backup / exe)) {
            move(backup / exe, installed, exe);
        }
        for (const auto& holder : {backup / exe, stage / exe}) {
            if (inode_of(holder) == new_inode && !inode_of(failed / exe)) move(holder, failed / exe, exe);
        }
    }
    for (auto it = added->rbegin(); it != added->rend(); ++it) {
        if (swapped && *it == exe) continue;
        // Moved aside and no longer in "backup": what stands in the folder is
        // the old entry, put back by an earlier try.
        if (was_aside(*it)) {
            auto kept = entry_exists(backup / *it);
            if (!kept) {
                keep(std::move(kept.error()));
                continue;
            }
            if (!*kept) continue;
        }
        auto there = entry_exists(app / *it);
        if (!there) {
            keep(std::move(there.error()));
            continue;
        }
        if (*there) move(app / *it, failed / *it, *it);
    }
    for (const auto& name : *moved_aside) {
        if (swapped && name == exe) continue;
        auto there = entry_exists(backup / name);
        if (!there) {
            keep(std::move(there.error()));
            continue;
        }
        if (*there) move(backup / name, app / name, name);
    }
    // Only the folders that are there: an interrupted update may have none of "stage".
    for (const auto& folder : {app, backup, failed, stage}) {
        if (auto err = platform::sync_to_disk(folder); err && err != std::errc::no_such_file_or_directory) {
            keep(system_error(err));
        }
    }
    if (first) return fail(std::move(*first));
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
        VD_TRY(write_pending(job->root, staged));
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

// Running copies hold the gate shared for their whole life: one that is
// ending is waited for, one that stays is not.
constexpr milliseconds kRecoveryGateWait{30000};

bool update_rolled_back(const fs::path& staged) {
    auto result = read_json_file(staged / kFolderResultFile);
    return result && result->is_object() && json_equal(json_at(*result, {"status"}), Json("rolled-back"));
}

namespace {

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

bool same_entry(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// A new version started for its check, unproven past its limit, whose
// applier is gone (stopped, say, or stuck in a dialog): ended, so that the
// folder it holds can be settled.
void end_overdue_health_start(const fs::path& app) {
    const auto staged = pending_update(app);
    if (!staged || staged->empty()) return;
    auto journal = read_json_file(*staged / kJournalFile);
    if (!journal || !journal->is_object() || !health_limit_passed(*journal)) return;
    if (update_decided(*staged) || applier_at_work(*staged)) return;
    std::error_code ec;
    const fs::path program = fs::canonical(app / exe_name(), ec);
    if (ec) return;
    for (const pid_t pid : platform::processes_using({program}, ec)) {
        const auto args = platform::process_arguments(pid);
        const auto health = std::ranges::find(args, std::string_view("--update-health"));
        if (health == args.end() || std::next(health) == args.end()) continue;
        if (!same_entry(fs::path(*std::next(health)), *staged)) continue;
        log_line(Error{kNewVersionSilent, {std::to_string(pid)}});
        ::kill(pid, SIGKILL);
    }
}

}  // namespace

PendingSettle settle_pending_update(const fs::path& app) {
    using Kind = PendingSettle::Kind;
    const auto record = read_pending(app);
    if (!record) return {};
    const auto stuck = [&](const Error& why, const std::optional<fs::path>& home) {
        log_line(why);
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
        if (!settle_folder(staged, job, job->data)) return {Kind::Stuck, unsettled_update_message(job->data)};
    }
    if (inode_of(staged / kFolderResultFile)) remove_pending(app);
    return {Kind::Settled, {}};
}

bool take_update_share(platform::FolderGate& gate, const fs::path& app, const fs::path& data_home,
                       const std::function<void()>& on_wait, std::error_code& ec, std::string& stuck) {
    using Kind = PendingSettle::Kind;
    bool told = false;
    bool settled = false;
    bool own_tried = false;
    // Two starts that find a record at once back off unevenly.
    const auto pause = milliseconds(10 + platform::current_process_id() % 7);
    auto last_look = Clock::time_point();
    for (;;) {
        if (gate.try_take(platform::FolderLock::Shared, ec)) {
            if (settled || !pending_update(app)) return true;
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
                    stuck = outcome.message;
                    return false;
                }
                settled = outcome.kind != Kind::Busy;
                if (settled) continue;
                gate.release();
            } else if (ec) {
                // A gate that can only be shared: nothing here can move files.
                const auto staged = pending_update(app);
                log_line(Error{kPendingLost, {system_error(ec).message}});
                gate.release();
                ec.clear();
                stuck = unsettled_update_message(staged && !staged->empty() ? home_of(*staged) : std::nullopt);
                return false;
            } else {
                // Another start holds a share: it settles, or we do next time.
                gate.release();
            }
        } else if (ec) {
            return false;
        } else if (Clock::now() - last_look >= milliseconds(500)) {
            last_look = Clock::now();
            end_overdue_health_start(app);
        }
        if (!told && on_wait) on_wait();
        told = true;
        std::this_thread::sleep_for(pause);
    }
}

std::optional<std::string> wait_without_gate(const fs::path& app, const std::function<void()>& on_wait) {
    for (bool told = false;; told = true) {
        const auto record = read_pending(app);
        if (!record || record->torn) return std::nullopt;
        if (!record->staged) return unsettled_update_message(std::nullopt);
        const fs::path staged = *record->staged;
        if (inode_of(staged) && !inode_of(staged / kJournalFile)) return std::nullopt;
        if (inode_of(staged / kFolderResultFile)) return std::nullopt;
        if (!applier_at_work(staged)) return unsettled_update_message(home_of(staged));
        if (!told && on_wait) on_wait();
        std::this_thread::sleep_for(milliseconds(50));
    }
}

void hold_after_applier(platform::FolderGate& gate, const fs::path& app, const fs::path& staged) {
    while (applier_at_work(staged)) std::this_thread::sleep_for(milliseconds(20));
    if (const auto pending = pending_update(app); pending && same_entry(*pending, staged)) {
        // Cut off before it wrote the outcome: this start, the new version,
        // keeps the folder closed until it has proven itself, then keeps it.
        // Unproven past its limit it ends as its applier would have ended it,
        // the update rolled back first.
        while (!update_decided(staged)) {
            auto journal = read_json_file(staged / kJournalFile);
            if (journal && journal->is_object() && health_limit_passed(*journal)) {
                log_line(Error{kNewVersionSilent, {}});
                (void)settle_pending_update(app);
                ::kill(platform::current_process_id(), SIGKILL);
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
        (void)settle_pending_update(app);
    }
    std::error_code ec;
    if (!gate.try_take(platform::FolderLock::Shared, ec)) log_line(system_error(ec));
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
        settle_folder(staged, job, data_home);
        // Settled: the folder no longer says that it is in the middle of an update.
        if (job && inode_of(staged / kFolderResultFile)) {
            // A record no one can read is this update's too: nothing else is half done here.
            if (const auto pending = pending_update(job->root);
                pending && (pending->empty() || same_entry(*pending, staged))) {
                remove_pending(job->root);
            }
        }
        if (gate == share && share) (void)share->try_take(platform::FolderLock::Shared, probe);
        settled = true;
    }
    return settled;
}


}  // namespace veldra
