#pragma once
// What every start of the program does about updates of its folder: it
// holds a share of the folder's update gate for as long as it runs, waits
// while an update is applied, settles one that was left half done, and a
// new version started for its health check holds the folder until its
// update is decided.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <system_error>

#include "platform/folder_gate.hpp"
#include "updater/update_journal.hpp"

namespace veldra {

// Our own: what a start says of an update it cannot settle.
inline constexpr const char* kPendingLost = "Không đọc được bản cập nhật dở; chưa khôi phục được.";
inline constexpr const char* kRecoveryWaited = "Chưa xử lý được cập nhật dở: app khác đang chạy từ thư mục này.";
// The way out when the data home an unfinished update names is gone for good.
inline constexpr const char* kReinstallAdvice =
    " Nếu thư mục dữ liệu đó không còn, hãy giải nén lại bản đầy đủ của app vào thư mục này rồi mở lại.";
// Logged when a folder installed again drops the record of an update left half done.
inline constexpr const char* kPendingSuperseded = "Thư mục app đã đủ file theo manifest; bỏ qua bản cập nhật dở.";
// The outcome of an update whose folder was installed again before it was settled.
inline constexpr const char* kUpdateSuperseded =
    "Cập nhật bị gián đoạn; thư mục app đã được cài lại nên không thay đổi file.";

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

// How a start came through the gate.
struct StartShare {
    // The share is held.
    bool held = false;
    // Not held: the gate cannot be held at all (the start may run without it).
    std::error_code error;
    // Not held: a pending update cannot be settled, so nothing may run from
    // the folder; the message for the user. The gate is let go.
    std::optional<std::string> refusal;
};

// A start's share of the gate. Waits while an update is applied (`on_wait`
// called once), and meanwhile kills what keeps the folder closed past its
// time: a new version left unproven past its health limit by an applier
// that is gone. Then settles an update left half done, whichever data home
// it belongs to, and takes the share.
StartShare take_share_after_settling_updates(platform::FolderGate& gate, const std::filesystem::path& app,
                                             const std::filesystem::path& data_home,
                                             const std::function<void()>& on_wait);

// For a copy that holds no gate: waits while an applier is at work on the
// folder; the message for the user when an update is pending that it
// cannot settle (it cannot close the folder to others).
std::optional<std::string> wait_for_update_without_gate(const std::filesystem::path& app,
                                                        const std::function<void()>& on_wait);

// What a copy that cannot hold its share of the gate says of updates.
std::string no_share_reason(const std::error_code& why);

// How a new version's hold on the folder ended.
enum class HealthHold {
    Shared,   // its update is decided; the gate is shared now
    Overdue,  // unproven past its health limit with its applier gone: this
              // process must end, and another settle the update
};

// A health start's gate, inherited exclusive from its applier: kept so
// until that applier has ended; an outcome it did not write is settled
// once this start has proven itself; then shared. Blocks until then.
HealthHold hold_folder_until_update_decided(platform::FolderGate& gate, const std::filesystem::path& app,
                                            const std::filesystem::path& staged);

// A new version that ends itself unproven leaves its rollback to a copy
// of the old program, the staged folder's helper, which runs nothing from
// the application folder: started detached with the id of the process
// that ends (`kSettleUpdateFlag`, the staged folder, the id).
Status start_update_settler(const std::filesystem::path& staged, pid_t ending);
inline constexpr const char* kSettleUpdateFlag = "--settle-update";

// That helper's work: once the process `ending` and whatever of the new
// version ran from the folder (its backend, its module) have ended, the
// update is settled with the folder's gate held exclusively: rolled back,
// its outcome written to its own data home.
Status settle_update_after(const std::string& staged, pid_t ending);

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

}  // namespace veldra
