#pragma once
// The library database: track documents, the settings row, session records,
// the play queue and the play history. Callers hold the store lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/store/database.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr const char* kLibraryDatabaseName = "ra-vo.sqlite";
inline constexpr const char* kAllTracksQuery = "SELECT payload FROM tracks ORDER BY position";
inline constexpr const char* kAuditPrefixQuery =
    "SELECT payload FROM audit WHERE substr(id,1,length(?1))=?1 ORDER BY rowid";

// Opens library/ra-vo.sqlite, applies the schema and the queue migration.
Result<Database> open_library_store(const std::filesystem::path& library);

Result<std::optional<Json>> get_track(Database& db, std::string_view id);
// The stored text of a track, unparsed, so callers can parse it outside the lock.
Result<std::optional<std::string>> get_track_payload(Database& db, std::string_view id);
Status save_track(Database& db, const Json& document);
// save_track's write alone: `payload`, the compact text of a document whose
// "id" is `id`, for a track the caller has read under that id in the same
// transaction, which therefore has a stored text that parses and is not
// queued anew.
Status save_stored_track_text(Database& db, std::string_view id, std::string_view payload);
Result<std::optional<Json>> get_audit_record(Database& db, std::string_view id);
Status save_audit_record(Database& db, std::string_view id, const Json& document);
Result<std::vector<Json>> query_payloads(Database& db, std::string_view sql,
                                         std::optional<std::string_view> param = std::nullopt);
// Hands each payload's text to `on_payload` in row order, without parsing it.
Status for_each_payload(Database& db, std::string_view sql, std::optional<std::string_view> param,
                        const std::function<Status(std::string_view)>& on_payload);
// Every track's stored text in one scan of the table, handed to `on_payload`
// in the table's own order; the result lists, for each place in library
// order (kAllTracksQuery's), the number of the call that had its row.
// Asking SQLite to order rows this large copies them all through a
// temporary file first.
Result<std::vector<std::size_t>> scan_track_payloads(Database& db,
                                                     const std::function<Status(std::string_view)>& on_payload);
// A scan of the tracks in stretches of rowids: the rows by rowid, and for
// each place in library order the number of its row.
struct TrackScanPlan {
    std::vector<std::int64_t> rowids;
    std::vector<std::size_t> order;
};
Result<TrackScanPlan> plan_track_scan(Database& db);
// Hands rows [first, end) of the plan to `on_payload`, checking that `reader`
// meets exactly those rows.
Status read_track_stretch(Database& reader, const TrackScanPlan& plan, std::size_t first, std::size_t end,
                          const std::function<Status(std::size_t row, std::string_view payload)>& on_payload);

// Read-only connections to the library wait this long for a lock, as the
// store's own does.
inline constexpr int kLibraryBusyMs = 5000;
// A read-only connection to the library file that keeps next to no pages:
// its user reads each page once, far more than a cache would keep.
Result<Database> open_library_reader(const std::string& file);
// Begins a read transaction that takes its view of the library at once.
Status begin_library_read(Database& reader);

// Changes whenever what the library holds may have changed: a commit by any
// other connection or program, or a row changed on this connection. None
// while a transaction is open on it, whose changes may still be undone.
struct LibraryVersion {
    const void* connection = nullptr;
    std::int64_t data_version = 0;
    std::int64_t changes = 0;
    bool operator==(const LibraryVersion&) const = default;
};
std::optional<LibraryVersion> library_version(Database& db);

// Read-only connections to the library file kept for reuse, each with the
// file mapped and a buffer its user may keep between uses. A reader begun
// while the store lock is held, with no transaction open on the store's
// connection, sees the library as one commit left it until it is given
// back, however the library changes meanwhile.
struct LibraryReader {
    Database db;
    std::string scratch;

    // Ends its read transaction, if one is open.
    Status end_read();
};

// Readers begun together, and the library's version on the store's
// connection for the commit they all see.
struct BegunReaders {
    std::vector<LibraryReader> list;
    // None when that commit is not known: another program's commits kept
    // falling beside the begins.
    std::optional<LibraryVersion> version;
};

// At most `kMostReaders` are open at once, out or idle: each holds
// descriptors of the library's files.
class ReaderPool {
public:
    static constexpr std::size_t kMostReaders = 12;

    // Readers of the store's file from now on; with the store lock held.
    void attach(Database& store);
    // A reader outside any transaction, whose every statement sees the
    // library as committed when it starts: for one read that needs no
    // agreement with anything else. None before the pool knows its file, or
    // while every reader it may open is out.
    std::optional<LibraryReader> take();
    // A reader in a read transaction. None for a database without a file of
    // its own, or when a reader cannot be opened. With the store lock held.
    std::optional<LibraryReader> begin_locked(Database& store);
    // Up to `count` such readers, all seeing the library as one commit left
    // it. When another program's commits keep falling between their begins,
    // one reader alone. Fewer when some cannot be opened or begun; none
    // where begin_locked gives none.
    BegunReaders begin_locked(Database& store, std::size_t count);
    // Ends the reader's transaction, if any; a reader that cannot end it is
    // closed.
    void give_back(LibraryReader reader);

    // Readers open now, out or idle.
    std::size_t open_count();

private:
    // A reader closed instead of given back.
    void forget();

    std::mutex mutex_;
    std::string file_;
    std::vector<LibraryReader> idle_;
    std::size_t open_ = 0;
};
Result<std::vector<std::string>> list_queue_ids(Database& db);
Status add_to_queue(Database& db, std::string_view id);
Status remove_from_queue(Database& db, std::string_view id);
Status reorder_queue(Database& db, const std::vector<std::string>& ids);
Status delete_track(Database& db, std::string_view id);
Status save_settings(Database& db, const Json& settings);
Result<std::optional<std::string>> load_settings_row(Database& db);
Status record_play(Database& db, std::string_view track_id, std::int64_t at_ms);
// At most 30 {"at","id","seq"} entries, newest play first.
Result<std::vector<Json>> recent_history(Database& db);

// Commits made while one lives do not wait for the disk: a power cut may
// take the last of them back, whole, but never leaves half of one. For
// writes not worth that wait with the store lock held, such as heartbeats
// and job progress. With `Unflushed`, not even the log's first write or a
// checkpoint waits, and no checkpoint runs: for writes that change nothing
// anyone made, such as the schema every start writes again.
class RelaxedCommits {
public:
    enum class Level { Normal, Unflushed };
    // Fails with the database's words when the setting cannot be read or
    // changed (reading it reads the schema, which another program's lock
    // can keep out).
    static Result<RelaxedCommits> begin(Database& db, Level level = Level::Normal);
    RelaxedCommits(RelaxedCommits&& other) noexcept;
    RelaxedCommits& operator=(RelaxedCommits&&) = delete;
    RelaxedCommits(const RelaxedCommits&) = delete;
    RelaxedCommits& operator=(const RelaxedCommits&) = delete;
    ~RelaxedCommits();

private:
    explicit RelaxedCommits(Database& db) : db_(&db) {}

    Database* db_;
    std::int64_t synchronous_ = -1;  // as it was; -1 when left as it was
    int autocheckpoint_ = -1;       // as it was; -1 when left as it was
};

// Several reads in one read transaction, so that another program's commit
// cannot fall between them; inside a transaction already open it adds
// nothing.
class ReadTransaction {
public:
    explicit ReadTransaction(Database& db);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    Database& db_;
    bool began_ = false;
};

// "BEGIN IMMEDIATE" ... "COMMIT"; a failing body or COMMIT leaves the
// connection outside any transaction.
Status with_immediate_transaction(Database& db, const std::function<Status()>& body);

Status queue_track_in_transaction(Database& db, const Json& body, std::string_view id);

// Closes the import session named by the body (when any) and saves the new track.
// The session closer is supplied by the sessions module.
using ClosePreparationSession =
    std::function<Result<Json>(Database& db, std::string_view session_id, std::string_view track_id)>;
Status insert_track_in_transaction(Database& db, const Json& body, Json& document, std::string_view id,
                                   const ClosePreparationSession& close_session);

}  // namespace veldra
