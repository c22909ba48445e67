#pragma once
// The update applier: a copy of the old program in the staged folder that
// swaps the installed entries for the staged ones under a journal, starts
// the new version and keeps it only once it proves that it runs; otherwise
// it puts the old entries back and starts the old version again.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/updates/release_record.hpp"
#include "base/error.hpp"
#include "platform/folder_gate.hpp"
#include "platform/update_files.hpp"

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

struct ApplierTimes {
    std::chrono::milliseconds old_app{90000};
    std::chrono::milliseconds health{45000};
    std::chrono::milliseconds health_poll{200};
    std::chrono::milliseconds settle{500};
};

struct ApplierSettings {
    // The service whose key signs releases; none in a build without updates.
    std::optional<ReleaseService> service;
    ApplierTimes times;
};

// The built-in service and the standard times (test builds may shorten
// these through "VELDRA_TEST_UPDATE_TIMES": old app, health, poll and settle
// in milliseconds, comma-separated).
ApplierSettings applier_settings();

Status run_update_applier(const std::string& staged, std::uint32_t shell_pid, std::uint32_t backend_pid,
                          const ApplierSettings& settings = applier_settings());

Status wait_for_old_app(std::uint32_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(90000));

// Puts the entries named by the staged folder's journal back: the new ones
// into "failed", the old ones from "backup". Goes on over every entry and
// returns the first failure; a journal it cannot trust moves nothing.
Status rollback_update(const std::filesystem::path& app, const std::filesystem::path& staged);

// The name when it is one of the programs that may be started again.
std::optional<std::string> allowed_relaunch_exe(std::string_view name);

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
// Our own: what a start says of an update it cannot settle.
inline constexpr const char* kPendingLost = "Không đọc được bản cập nhật dở; chưa khôi phục được.";
inline constexpr const char* kRecoveryWaited = "Chưa xử lý được cập nhật dở: app khác đang chạy từ thư mục này.";

// The gate this process was handed, else the folder's own, holding nothing.
std::optional<platform::FolderGate> open_update_gate(const std::filesystem::path& app, std::error_code& ec);

// The staged folder the folder's record names: an update is in the middle
// of its work, or was cut off there. An empty path for a record that names
// nothing: torn as it was written, before anything moved, or unreadable.
std::optional<std::filesystem::path> pending_update(const std::filesystem::path& app);

// What a start found of the update the folder's record names.
struct PendingSettle {
    enum class Kind {
        None,     // no record
        Settled,  // settled, or there was nothing to settle
        Busy,     // its applier is still at work
        Stuck,    // it cannot be settled from here; `message` tells the user what to do
    };
    Kind kind = Kind::None;
    std::string message;
};

// With the gate held exclusively: the update the record names is settled
// from its journal (kept when the new version proved itself, else rolled
// back), its outcome written to its own data home, and the record removed.
// A record this start cannot act on is kept for the data home it names.
PendingSettle settle_pending_update(const std::filesystem::path& app);

// What the user is told of an unfinished update that a start cannot settle.
std::string unsettled_update_message(const std::optional<std::filesystem::path>& data_home);

// A start's share of the gate, waited for while an update is applied
// (`on_wait` called once); an update left half done is settled first,
// whichever data home it belongs to, and a new version left unproven past
// its health limit by an applier that died is ended for that. False (with
// `ec`) when the gate cannot be held at all; false with `stuck` set when a
// pending update cannot be settled: nothing may run from the folder then,
// and the gate is let go.
bool take_update_share(platform::FolderGate& gate, const std::filesystem::path& app,
                       const std::filesystem::path& data_home, const std::function<void()>& on_wait,
                       std::error_code& ec, std::string& stuck);

// For a copy that holds no gate: waits while an applier is at work on the
// folder; the message for the user when an update is pending that it
// cannot settle (it cannot close the folder to others).
std::optional<std::string> wait_without_gate(const std::filesystem::path& app, const std::function<void()>& on_wait);

// What a copy that cannot hold its share of the gate says of updates.
std::string no_share_reason(const std::error_code& why);

// A health start's gate, inherited exclusive from its applier: kept so
// until that applier has ended; an outcome it did not write is settled
// once this start has proven itself; then shared. Blocks until then.
void hold_after_applier(platform::FolderGate& gate, const std::filesystem::path& app,
                        const std::filesystem::path& staged);

// Whether an applier is at work on the staged folder (it holds its lock).
bool applier_at_work(const std::filesystem::path& staged);

// Settles every staged folder under the data home's "updates" that has a
// journal, no "result.json" and no applier at work: an outcome recorded in
// the journal as "updated", or none but a health marker of the release's
// version (the new version proved itself; only its outcome is missing), is
// written out and the update kept; anything else is rolled back. Never
// starts a program. Whether it settled any. The gate of the folder each was
// applied to is held exclusively meanwhile: `share`, the caller's own share
// of `share_app`, is made exclusive for that folder and shared again after.
// A folder whose gate stays held is left, and says so in its log.
bool recover_interrupted_updates(const std::filesystem::path& data_home, platform::FolderGate* share = nullptr,
                                 const std::filesystem::path& share_app = {});

// Whether the staged folder's own outcome says its update was rolled back.
bool update_rolled_back(const std::filesystem::path& staged);

}  // namespace veldra
