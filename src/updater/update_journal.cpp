/*
 * Holds the shared steps of applying and undoing an update: the fixed set of installed entry
 * names, checks for other running copies, the journal-driven rollback, writing of results and
 * cleanup of old staged folders. rollback_update reads the journal from the staged folder and
 * moves entries between the application folder and its "backup", "stage" and "failed" subfolders.
 * Failures during rollback are collected rather than stopping it, and the first one is returned.
 * Errors that must not stop the caller go to stderr or to the staged folder's "helper.log".
 */
#include "updater/update_journal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "backend/updates/release_record.hpp"
#include "backend/util/files.hpp"
#include "backend/util/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/running_processes.hpp"
#include "platform/update_files.hpp"

namespace veldra {

namespace update {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so wall-clock changes do not move a stored health limit forward or back.
std::uint64_t monotonic_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
}

// Whether the journal's health limit has passed.
bool health_limit_passed(const Json& journal) {
    // A missing limit, or one that is not an unsigned number, counts as not passed.
    const Json& until = json_at(journal, {kHealthUntil});
    return until.is_number_unsigned() && monotonic_ms() >= until.get<std::uint64_t>();
}

std::string exe_name() { return platform::executable_name("VELDARIS"); }
std::string legacy_exe_name() { return platform::executable_name("VELDRA"); }

// The only names an update may swap; rollback_update rejects a journal that lists any other name.
std::vector<std::string> installed_entries() {
    return {"resources", "README.txt", "lib", legacy_exe_name(), exe_name()};
}

Error system_error(const std::error_code& ec) { return Error{platform::error_text(ec), {}}; }

void log_line(const Error& error) {
    const std::string line = "Update: " + error.full() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void append_log(const fs::path& staged, const Error& error) {
    // "a" appends to the log; "e" is the glibc close-on-exec flag. If the file cannot be opened,
    // the message is dropped.
    std::FILE* log = std::fopen((staged / "helper.log").c_str(), "ae");
    if (!log) return;
    std::fprintf(log, "Update: %s\n", error.full().c_str());
    std::fclose(log);
}

// Unlike inode_of, this keeps "absent" (false) apart from a failed lookup (an error).
Result<bool> entry_exists(const fs::path& path) {
    std::error_code ec;
    auto id = platform::entry_id(path, ec);
    if (ec) return fail(system_error(ec));
    return id.has_value();
}

// Lookup errors and absence both give nullopt, so callers cannot tell them apart.
std::optional<ino_t> inode_of(const fs::path& path) {
    std::error_code ec;
    auto id = platform::entry_id(path, ec);
    if (!id) return std::nullopt;
    return id->inode;
}

bool same_entry(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// Matches only when the marker parses, is an object and has a "version" equal to `version`.
bool marker_matches(const fs::path& marker, const Json& version) {
    auto health = read_json_file(marker);
    return health && health->is_object() && json_equal(json_at(*health, {"version"}), version);
}

// Returns nothing if there is no built-in service, the record cannot be read or the manifest does
// not verify against the service.
std::optional<Json> staged_release(const fs::path& staged) {
    const auto service = built_in_release_service();
    auto record = read_json_file(staged / "release.json");
    if (!service || !record) return std::nullopt;
    auto verified = verify_release_manifest(*record, *service);
    if (!verified) return std::nullopt;
    return std::move(*verified);
}

Json failure_result(const Error& failure, const std::optional<Error>& rollback) {
    return Json{{"error", failure.message},
                {"rollbackError", rollback ? Json(rollback->message) : Json(nullptr)},
                {"status", "rolled-back"}};
}

// The data-level result is written first; if that write fails, the folder's own result file is not
// written.
Status write_results(const fs::path& data, const fs::path& staged, const Json& result) {
    VD_TRY(write_json_atomic(data / "updates" / "last-result.json", result));
    return write_json_atomic(staged / kFolderResultFile, result);
}

void clean_up(const fs::path& data, const fs::path& staged, const Json& release) {
    const fs::path updates = data / "updates";
    const Json& sha = json_at(release, {"sha256"});
    if (sha.is_string()) {
        const std::string name = sha.get<std::string>() + ".zip";
        // The name is checked before it is joined to "downloads", so a "sha256" value with a slash
        // cannot reach outside that folder.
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
        // Only install-* folders that contain a health file are removed; others stay, as does the
        // current staged folder.
        if (!fs::exists(it->path() / kHealthFile, probe)) continue;
        (void)remove_dir_within(it->path(), updates);
    }
}

void remove_pending(const fs::path& app) {
    std::error_code ec;
    // Failures here are logged, not returned, so the caller goes on.
    if (fs::remove(app / kPendingFile, ec); ec) log_line(system_error(ec));
    if (auto err = platform::sync_to_disk(app)) log_line(system_error(err));
}

namespace {

Error other_copy_running(const platform::RunningProcess& found) {
    return Error{std::string(kOtherCopyRunning) + " (" + std::to_string(found.pid) + " " + found.program.string() + ")",
                 {}};
}

}  // namespace

// Shared files count as in use when any process holds them. The program files count only when a
// process holding them also has "--backend" among its arguments. Only the first process found is
// reported.
Status no_other_copy_running(const fs::path& app) {
    std::error_code ec;
    const fs::path root = fs::canonical(app, ec);
    if (ec) return fail(system_error(ec));
    std::vector<fs::path> files;
    std::vector<fs::path> programs;
    for (const auto& name : installed_entries()) {
        (name == exe_name() || name == legacy_exe_name() ? programs : files).push_back(root / name);
    }
    const auto mapping = platform::running_processes_using(files, ec);
    if (ec) return fail(system_error(ec));
    if (!mapping.empty()) return fail(other_copy_running(mapping.front()));
    const auto running = platform::running_processes_using(programs, ec);
    if (ec) return fail(system_error(ec));
    for (const auto& found : running) {
        const auto args = platform::process_arguments(found.pid);
        if (std::ranges::find(args, std::string_view("--backend")) != args.end()) return fail(other_copy_running(found));
    }
    return {};
}

}  // namespace update

using namespace update;
namespace fs = std::filesystem;

// True only when the lock attempt fails without an error, which this reads as another process
// holding the folder; a lookup error gives false.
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
    // A journal that is not an object, or whose list holds a non-string or an unknown name, fails
    // here, before anything is created or moved.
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

    // Only the first error is kept; every later step still runs, so one failed move does not leave
    // the other entries unrestored.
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
    // The single-swap path applies only when the journal records the new program's inode and lists
    // that program as both added and moved aside.
    const bool swapped = swap.is_number_unsigned() && in_list(*added, exe) && was_aside(exe);
    if (swapped) {
        const auto new_inode = swap.get<std::uint64_t>();
        const fs::path installed = app / exe;
        // If the installed program is still the new one, it is exchanged with the old copy in
        // "backup", or with the one in "stage" if "backup" has none. If nothing is installed but
        // "backup" holds a program, that one is moved back.
        if (inode_of(installed) == new_inode) {
            const fs::path partner = inode_of(backup / exe) ? backup / exe : stage / exe;
            if (auto err = platform::exchange_entries(installed, partner))
                keep(Error{platform::error_text(err), {exe}});
        } else if (!inode_of(installed) && inode_of(backup / exe)) {
            move(backup / exe, installed, exe);
        }
        // Whichever holder now has the new program's inode gives it up to "failed", unless
        // "failed" already has one.
        for (const auto& holder : {backup / exe, stage / exe}) {
            if (inode_of(holder) == new_inode && !inode_of(failed / exe)) move(holder, failed / exe, exe);
        }
    }
    // Added entries are handled in reverse journal order. Each one goes to "failed" through
    // move_no_replace, so an entry already in "failed" is never overwritten.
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
            // An entry that was moved aside but is no longer in "backup" was already restored by
            // an earlier attempt, so the entry in the folder is the old one and stays.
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
        // Old entries return only if "backup" still holds them, so rolling back a second time does
        // not move anything twice.
        if (*there) move(backup / name, app / name, name);
    }
    // Only the folders that are there: an interrupted update may have none of "stage".
    for (const auto& folder : {app, backup, failed, stage}) {
        // A missing folder is not an error, since an interrupted update may not have created some
        // of these folders.
        if (auto err = platform::sync_to_disk(folder); err && err != std::errc::no_such_file_or_directory) {
            keep(system_error(err));
        }
    }
    if (first) return fail(std::move(*first));
    return {};
}

// True only when the folder's result file parses and its "status" is exactly "rolled-back".
bool update_rolled_back(const fs::path& staged) {
    auto result = read_json_file(staged / kFolderResultFile);
    return result && result->is_object() && json_equal(json_at(*result, {"status"}), Json("rolled-back"));
}

}  // namespace veldra
