#pragma once
// What an update leaves behind, shared by its applier and by the starts
// that settle it: the staged folder's journal, health marker and outcome,
// the application folder's pending record, and the rollback from the journal.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/util/json.hpp"
#include "base/error.hpp"

namespace veldra {

inline constexpr const char* kOldAppRunning = "App cũ chưa thoát; chưa thay đổi file.";
inline constexpr const char* kEntryIsLink = "File app là liên kết; từ chối thay thế.";
inline constexpr const char* kNewVersionSilent = "Bản mới không phản hồi; đã khôi phục bản cũ.";
inline constexpr const char* kNewVersionEnded = "Bản mới không khởi động được.";
inline constexpr const char* kInvalidJournal = "Invalid update journal";
inline constexpr const char* kInvalidJournalPath = "Invalid journal path";
inline constexpr const char* kManifestChanged = "Manifest cập nhật đã thay đổi.";
// Our own: what the start-up recovery and the applier's preconditions say.
inline constexpr const char* kUpdateInterrupted = "Cập nhật bị gián đoạn; đã khôi phục bản cũ.";
inline constexpr const char* kOtherFileSystem = "Thư mục cập nhật không cùng ổ đĩa với app.";
inline constexpr const char* kApplierBusy = "Bản cập nhật này đang được xử lý.";
inline constexpr const char* kOtherCopyRunning = "App khác đang chạy từ thư mục này; chưa thay đổi file.";
// Said by a start that finds an update being applied to its folder.
inline constexpr const char* kWaitingForUpdate = "Đang cập nhật; app sẽ mở khi cập nhật xong.";

// Files of the staged folder.
inline constexpr const char* kJournalFile = "journal.json";
inline constexpr const char* kHealthFile = "healthy.json";
// The outcome for this folder, written after the data home's
// "last-result.json": a folder with a journal and none of it was left half
// done, or its outcome never reached the data home.
inline constexpr const char* kFolderResultFile = "result.json";

// The application folder's update gate: a file in the folder whose lock
// every running copy holds shared for its whole life, so nothing is moved
// under one. An applier makes the share its shell hands it exclusive, holds
// it so from before it moves anything until it ends, and hands it on to the
// new version it checks, which keeps it exclusive until that applier has
// ended; a start that settles an update left half done holds it so too.
// The lock file can be deleted or replaced under running copies, so before
// it moves anything the applier also asks the kernel whether any other
// process runs from the folder.
inline constexpr const char* kGateFile = ".update.lock";
// Beside the gate from before an applier moves anything until its outcome
// is written: the staged folder whose journal says what moved.
inline constexpr const char* kPendingFile = ".update-pending.json";
// Its keys besides "staged", which sort after it: the new version's program
// file (inode) and app hash.
inline constexpr const char* kPendingExeInode = "stagedExeInode";
inline constexpr const char* kPendingManifest = "stagedManifest";

namespace update {

// Journal keys besides "new" and "old".
// The executable's identity while it is swapped, so that the rollback can
// tell the new one from the old whichever side of the swap it stopped on.
inline constexpr const char* kSwappedExe = "newExeInode";
// When the new version must have proven itself, on the system's monotonic
// clock: whoever finds it unproven later ends it, its applier gone or not.
inline constexpr const char* kHealthUntil = "healthUntil";
// The outcome, recorded in the journal before it is shown anywhere: a start
// that finds a journal with an outcome and no "result.json" writes that
// outcome rather than undoing or guessing.
inline constexpr const char* kOutcome = "outcome";

std::uint64_t monotonic_ms();
// Whether the journal's health limit has passed.
bool health_limit_passed(const Json& journal);

std::string exe_name();
std::string legacy_exe_name();
// Everything the applier may move, in the order it moves them aside. The
// executable comes last, and goes in one swap, so that a startable program
// stands in the folder at every moment.
std::vector<std::string> installed_entries();

Error system_error(const std::error_code& ec);
// "Update: " and the error on standard error.
void log_line(const Error& error);
// Said where the folder's own applier says things: its "helper.log".
void append_log(const std::filesystem::path& staged, const Error& error);

Result<bool> entry_exists(const std::filesystem::path& path);
std::optional<ino_t> inode_of(const std::filesystem::path& path);
bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b);

bool marker_matches(const std::filesystem::path& marker, const Json& version);
// The release the folder was staged for, when its signed record holds.
std::optional<Json> staged_release(const std::filesystem::path& staged);
Json failure_result(const Error& failure, const std::optional<Error>& rollback);
// The data home's record first: the folder's, written last, says that the
// outcome has reached it.
Status write_results(const std::filesystem::path& data, const std::filesystem::path& staged, const Json& result);
// After a kept update: its download and the earlier kept staged folders go.
void clean_up(const std::filesystem::path& data, const std::filesystem::path& staged, const Json& release);
void remove_pending(const std::filesystem::path& app);

// Every other copy running from the folder, whatever became of its lock
// file, found by the kernel's own view: a desktop program that maps the
// folder's files (its module), or a backend running the folder's program;
// the refusal names the first one found. A start still at the gate maps
// nothing of the folder yet and starts again from the folder's program
// once the update is over: it may stay.
Status no_other_copy_running(const std::filesystem::path& app);

}  // namespace update

// Puts the entries named by the staged folder's journal back: the new ones
// into "failed", the old ones from "backup". Goes on over every entry and
// returns the first failure; a journal it cannot trust moves nothing.
Status rollback_update(const std::filesystem::path& app, const std::filesystem::path& staged);

// Whether an applier is at work on the staged folder (it holds its lock).
bool applier_at_work(const std::filesystem::path& staged);

// Whether the staged folder's own outcome says its update was rolled back.
bool update_rolled_back(const std::filesystem::path& staged);

}  // namespace veldra
