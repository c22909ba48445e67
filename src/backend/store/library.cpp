#include "backend/store/library.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

namespace veldra {
namespace {

// The schema batch's first statement, run on its own: it reads the schema,
// and it must not convert a library in another journal mode without the
// flushes that conversion needs.
constexpr std::string_view kJournalMode = "PRAGMA journal_mode=WAL; ";
constexpr std::string_view kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS tracks(id TEXT PRIMARY KEY,payload TEXT NOT NULL,position INTEGER NOT NULL); "
    "CREATE TABLE IF NOT EXISTS settings(id INTEGER PRIMARY KEY CHECK(id=1),payload TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS audit(id TEXT PRIMARY KEY,payload TEXT NOT NULL); "
    // Every save asks for the largest position; without this it reads each
    // row's whole document to reach the column behind it.
    "CREATE INDEX IF NOT EXISTS tracks_position ON tracks(position); "
    // An earlier version read start-up's busy tracks and largest job order
    // through these. They evaluated JSON functions over the whole text at
    // every save, and start-up now takes both from its read of every text.
    "DROP INDEX IF EXISTS tracks_interrupted; "
    "DROP INDEX IF EXISTS tracks_job_order; "
    // Written at every start, so that a library this program cannot write
    // is refused here with SQLite's own words, not at the first save.
    "PRAGMA user_version=1;";

constexpr std::string_view kQueueBatch =
    "CREATE TABLE IF NOT EXISTS queue(id TEXT PRIMARY KEY,position INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS play_history(seq INTEGER PRIMARY KEY AUTOINCREMENT,track_id TEXT NOT NULL,"
    "at INTEGER NOT NULL);";

// What an earlier version made to note the tracks whose texts were written
// since the last start, by the names it gave them; a library that has them
// loses them. The triggers first: left alone they would write into a table
// that is gone. Each is a read alone where it is not there.
constexpr std::string_view kDropTextNotes =
    "DROP TRIGGER IF EXISTS track_text_inserted; "
    "DROP TRIGGER IF EXISTS track_text_changed; "
    "DROP INDEX IF EXISTS track_text_notes_id; "
    "DROP TABLE IF EXISTS track_text_notes;";

constexpr std::string_view kQueueExists =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='queue')";
constexpr std::string_view kSeedQueue = "INSERT OR IGNORE INTO queue SELECT id,position FROM tracks";

constexpr std::string_view kGetTrack = "SELECT payload FROM tracks WHERE id=?";
constexpr std::string_view kScanTracks = "SELECT rowid,typeof(position)='integer',position,payload FROM tracks";
constexpr std::string_view kTrackOrder = "SELECT rowid FROM tracks ORDER BY position";
constexpr std::string_view kScanStretch = "SELECT rowid,payload FROM tracks WHERE rowid BETWEEN ?1 AND ?2";
constexpr std::string_view kSmallReaderCache = "PRAGMA cache_size=-256";
constexpr std::string_view kBeginRead = "BEGIN; SELECT count(*) FROM sqlite_master";
constexpr std::string_view kSaveTrack =
    "INSERT INTO tracks(id,payload,position) VALUES(?1,?2,COALESCE((SELECT MAX(position)+1 FROM tracks),0)) "
    "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload";
constexpr std::string_view kGetAudit = "SELECT payload FROM audit WHERE id=?";
constexpr std::string_view kSaveAudit =
    "INSERT INTO audit(id,payload) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload";
constexpr std::string_view kListQueue = "SELECT id FROM queue ORDER BY position";
constexpr std::string_view kAddToQueue =
    "INSERT OR IGNORE INTO queue(id,position) VALUES(?1,COALESCE((SELECT MAX(position)+1 FROM queue),0))";
constexpr std::string_view kRemoveFromQueue = "DELETE FROM queue WHERE id=?";
constexpr std::string_view kSetQueuePosition = "UPDATE queue SET position=?1 WHERE id=?2";
constexpr std::string_view kSetTrackPosition = "UPDATE tracks SET position=?1 WHERE id=?2";
constexpr std::string_view kDeleteTrack = "DELETE FROM tracks WHERE id=?";
constexpr std::string_view kDeleteHistory = "DELETE FROM play_history WHERE track_id=?";
constexpr std::string_view kSaveSettings =
    "INSERT INTO settings(id,payload) VALUES(1,?) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload";
constexpr std::string_view kLoadSettings = "SELECT payload FROM settings WHERE id=1";
constexpr std::string_view kRecordPlay = "INSERT INTO play_history(track_id,at) VALUES(?,?)";
constexpr std::string_view kRecentHistory =
    "SELECT h.track_id,MAX(h.at),MAX(h.seq) FROM play_history h JOIN tracks t ON t.id=h.track_id "
    "GROUP BY h.track_id ORDER BY MAX(h.seq) DESC LIMIT 30";

constexpr const char* kMissingTrackId = "Thiếu ID bài.";
constexpr const char* kTrackNotFound = "Không tìm thấy bài.";
constexpr const char* kQueueChanged = "Danh sách phát đã thay đổi.";
constexpr const char* kLibraryChanged = "the library changed while it was read";

Result<std::optional<std::string>> get_payload_text(Database& db, std::string_view sql, std::string_view id) {
    std::optional<std::string> found;
    auto status = db.query(sql, {id}, [&](const SqlRow& row) -> Status {
        found = row.text(0);
        return {};
    });
    if (!status) return fail(std::move(status.error()));
    return found;
}

Result<std::optional<Json>> get_payload(Database& db, std::string_view sql, std::string_view id) {
    auto text = get_payload_text(db, sql, id);
    if (!text) return fail(std::move(text.error()));
    if (!*text) return std::optional<Json>();
    auto parsed = parse_json(**text);
    if (!parsed) return fail(std::move(parsed.error()));
    return std::optional<Json>(std::move(*parsed));
}

Json history_row_to_json(const SqlRow& row) {
    return Json{{"id", row.text(0)}, {"at", row.integer(1)}, {"seq", row.integer(2)}};
}

// A top-level member of a request body, or null when the body has none.
const Json* body_member(const Json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

}  // namespace

namespace {

// SQLite fails the change at once when it meets another connection's write
// lock, without the busy handler (the statement holds a read lock by then,
// and waiting while holding it could deadlock), so it is tried again until
// the open's one deadline.
Status switch_to_wal(Database& db, const Database::Deadline& deadline) {
    for (int tries = 0;; ++tries) {
        Status switched = db.exec_batch(kJournalMode);
        if (switched || sqlite3_errcode(db.handle()) != SQLITE_BUSY || !deadline.pause(tries)) return switched;
    }
}

Status apply_schema(Database& db) {
    // Another program's lock is waited for once, whichever statement meets it.
    const Database::Deadline deadline(db, kLibraryBusyMs);
    VD_TRY(switch_to_wal(db, deadline));
    {
        // The one write every start makes changes nothing anyone made, and is
        // not worth a wait for the disk: a power cut can only take back what
        // the next start writes again.
        auto relaxed = RelaxedCommits::begin(db, RelaxedCommits::Level::Unflushed);
        if (!relaxed) return fail(std::move(relaxed.error()));
        VD_TRY(db.exec_batch(kSchemaBatch));
    }
    // The existence check, the migration and the one-time seeding share one
    // transaction, so an interrupted start cannot leave an unseeded queue behind
    // that would never be seeded later.
    return with_immediate_transaction(db, [&]() -> Status {
        bool had_queue = false;
        VD_TRY(db.query(kQueueExists, {}, [&](const SqlRow& row) -> Status {
            had_queue = row.integer(0) != 0;
            return {};
        }));
        VD_TRY(db.exec_batch(kQueueBatch));
        if (!had_queue) VD_TRY(db.execute(kSeedQueue, {}));
        return db.exec_batch(kDropTextNotes);
    });
}

}  // namespace

Result<Database> open_library_store(const std::filesystem::path& library) {
    auto db = Database::open(library / kLibraryDatabaseName, kLibraryBusyMs);
    if (!db) return db;
    VD_TRY(apply_schema(*db));
    return db;
}

Result<std::optional<Json>> get_track(Database& db, std::string_view id) {
    return get_payload(db, kGetTrack, id);
}

Result<std::optional<std::string>> get_track_payload(Database& db, std::string_view id) {
    return get_payload_text(db, kGetTrack, id);
}

Status save_track(Database& db, const Json& document) {
    const Json* id = body_member(document, "id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return fail(kMissingTrackId);
    const std::string& track_id = id->get_ref<const std::string&>();
    auto existing = get_track(db, track_id);
    if (!existing) return fail(std::move(existing.error()));
    VD_TRY(db.execute(kSaveTrack, {track_id, canonical_json(document)}));
    if (!existing->has_value()) VD_TRY(add_to_queue(db, track_id));
    return {};
}

Status save_stored_track_text(Database& db, std::string_view id, std::string_view payload) {
    return db.execute(kSaveTrack, {id, payload});
}

Result<std::optional<Json>> get_audit_record(Database& db, std::string_view id) {
    return get_payload(db, kGetAudit, id);
}

Status save_audit_record(Database& db, std::string_view id, const Json& document) {
    return db.execute(kSaveAudit, {id, canonical_json(document)});
}

Status for_each_payload(Database& db, std::string_view sql, std::optional<std::string_view> param,
                        const std::function<Status(std::string_view)>& on_payload) {
    auto on_row = [&](const SqlRow& row) -> Status { return on_payload(row.text_view(0)); };
    return param ? db.query(sql, {*param}, on_row) : db.query(sql, {}, on_row);
}

Result<std::vector<Json>> query_payloads(Database& db, std::string_view sql, std::optional<std::string_view> param) {
    std::vector<Json> out;
    VD_TRY(for_each_payload(db, sql, param, [&](std::string_view payload) -> Status {
        auto parsed = parse_json(payload);
        if (!parsed) return fail(std::move(parsed.error()));
        out.push_back(std::move(*parsed));
        return {};
    }));
    return out;
}

Result<std::vector<std::size_t>> scan_track_payloads(Database& db,
                                                     const std::function<Status(std::string_view)>& on_payload) {
    std::vector<std::int64_t> rowids;
    std::vector<std::int64_t> positions;
    bool integers = true;
    VD_TRY(db.query(kScanTracks, {}, [&](const SqlRow& row) -> Status {
        rowids.push_back(row.integer(0));
        integers = integers && row.integer(1) == 1;
        positions.push_back(row.integer(2));
        return on_payload(row.text_view(3));
    }));
    std::vector<std::size_t> order(rowids.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (integers) {
        // SQLite's sorter keeps rows of equal positions in scan order, and so
        // does a stable sort.
        std::ranges::stable_sort(order, {}, [&](std::size_t i) { return positions[i]; });
        return order;
    }
    // Positions of other types: SQLite orders them itself, from the rowids.
    std::unordered_map<std::int64_t, std::size_t> scanned;
    for (std::size_t i = 0; i < rowids.size(); ++i) scanned.emplace(rowids[i], i);
    order.clear();
    VD_TRY(db.query(kTrackOrder, {}, [&](const SqlRow& row) -> Status {
        const auto found = scanned.find(row.integer(0));
        if (found == scanned.end()) return fail(kLibraryChanged);
        order.push_back(found->second);
        return {};
    }));
    if (order.size() != rowids.size()) return fail(kLibraryChanged);
    return order;
}

Result<TrackScanPlan> plan_track_scan(Database& db) {
    // The library order comes from the position index alone; the rows are
    // then numbered by rowid, which is the order of a plain table scan.
    std::vector<std::int64_t> by_place;
    VD_TRY(db.query(kTrackOrder, {}, [&](const SqlRow& row) -> Status {
        by_place.push_back(row.integer(0));
        return {};
    }));
    TrackScanPlan plan;
    plan.rowids = by_place;
    std::ranges::sort(plan.rowids);
    if (std::ranges::adjacent_find(plan.rowids) != plan.rowids.end()) return fail(kLibraryChanged);
    plan.order.reserve(by_place.size());
    for (const auto rowid : by_place) {
        plan.order.push_back(
            static_cast<std::size_t>(std::ranges::lower_bound(plan.rowids, rowid) - plan.rowids.begin()));
    }
    return plan;
}

Status read_track_stretch(Database& reader, const TrackScanPlan& plan, std::size_t first, std::size_t end,
                          const std::function<Status(std::size_t row, std::string_view payload)>& on_payload) {
    if (first >= end) return {};
    std::size_t row = first;
    VD_TRY(reader.query(kScanStretch, {plan.rowids[first], plan.rowids[end - 1]}, [&](const SqlRow& found) -> Status {
        if (row == end || found.integer(0) != plan.rowids[row]) return fail(kLibraryChanged);
        VD_TRY(on_payload(row, found.text_view(1)));
        ++row;
        return {};
    }));
    if (row != end) return fail(kLibraryChanged);
    return {};
}

Result<Database> open_library_reader(const std::string& file) {
    auto reader = Database::open_reader(file, kLibraryBusyMs);
    if (!reader) return reader;
    VD_TRY(reader->exec_batch(kSmallReaderCache));
    return reader;
}

Status begin_library_read(Database& reader) { return reader.exec_batch(kBeginRead); }

Result<RelaxedCommits> RelaxedCommits::begin(Database& db, Level level) {
    RelaxedCommits relaxed(db);
    std::int64_t now = -1;
    VD_TRY(db.query("PRAGMA synchronous", {}, [&](const SqlRow& row) -> Status {
        now = row.integer(0);
        return {};
    }));
    const std::int64_t wanted = level == Level::Unflushed ? 0 : 1;
    // Only ever less waiting: a connection set to wait less already does.
    if (now > wanted) {
        VD_TRY(db.exec_batch("PRAGMA synchronous=" + std::to_string(wanted)));
        relaxed.synchronous_ = now;
    }
    if (level == Level::Unflushed) {
        // A checkpoint that does not flush the log first could lose what
        // others committed: none runs meanwhile.
        int previous = -1;
        VD_TRY(db.query("PRAGMA wal_autocheckpoint", {}, [&](const SqlRow& row) -> Status {
            previous = static_cast<int>(row.integer(0));
            return {};
        }));
        if (previous > 0) {
            if (sqlite3_wal_autocheckpoint(db.handle(), 0) != SQLITE_OK) return fail(sqlite3_errmsg(db.handle()));
            relaxed.autocheckpoint_ = previous;
        }
    }
    return relaxed;
}

RelaxedCommits::RelaxedCommits(RelaxedCommits&& other) noexcept
    : db_(other.db_),
      synchronous_(std::exchange(other.synchronous_, -1)),
      autocheckpoint_(std::exchange(other.autocheckpoint_, -1)) {}

RelaxedCommits::~RelaxedCommits() {
    // The schema is read by then, so neither can meet another's lock.
    if (synchronous_ >= 0) (void)db_->exec_batch("PRAGMA synchronous=" + std::to_string(synchronous_));
    if (autocheckpoint_ >= 0) (void)sqlite3_wal_autocheckpoint(db_->handle(), autocheckpoint_);
}

std::optional<LibraryVersion> library_version(Database& db) {
    if (!db.handle() || !sqlite3_get_autocommit(db.handle())) return std::nullopt;
    LibraryVersion version{db.handle(), 0, sqlite3_total_changes64(db.handle())};
    const auto read = db.query("PRAGMA data_version", {}, [&](const SqlRow& row) -> Status {
        version.data_version = row.integer(0);
        return {};
    });
    if (!read) return std::nullopt;
    return version;
}

void ReaderPool::attach(Database& store) {
    const char* file = sqlite3_db_filename(store.handle(), "main");
    std::lock_guard lock(mutex_);
    if (file == nullptr || *file == '\0') {
        file_.clear();
    } else if (file_ != file) {
        file_ = file;
    }
    open_ -= idle_.size();
    idle_.clear();
}

std::optional<LibraryReader> ReaderPool::take() {
    LibraryReader reader;
    std::string path;
    {
        std::lock_guard lock(mutex_);
        if (file_.empty()) return std::nullopt;
        path = file_;
        if (!idle_.empty()) {
            reader = std::move(idle_.back());
            idle_.pop_back();
            return reader;
        }
        if (open_ >= kMostReaders) return std::nullopt;
        ++open_;
    }
    auto opened = open_library_reader(path);
    if (!opened) {
        forget();
        return std::nullopt;
    }
    reader.db = std::move(*opened);
    return reader;
}

void ReaderPool::forget() {
    std::lock_guard lock(mutex_);
    --open_;
}

std::size_t ReaderPool::open_count() {
    std::lock_guard lock(mutex_);
    return open_;
}

std::optional<LibraryReader> ReaderPool::begin_locked(Database& store) {
    auto readers = begin_locked(store, 1);
    if (readers.list.empty()) return std::nullopt;
    return std::move(readers.list.front());
}

BegunReaders ReaderPool::begin_locked(Database& store, std::size_t count) {
    // How often all of them are begun before one reader alone is.
    constexpr int kTries = 3;
    BegunReaders begun;
    // A reader would not see what an open transaction has not committed.
    if (!sqlite3_get_autocommit(store.handle())) return begun;
    {
        const char* file = sqlite3_db_filename(store.handle(), "main");
        if (file == nullptr || *file == '\0') return begun;
        std::lock_guard lock(mutex_);
        if (file_ != file) {
            open_ -= idle_.size();
            idle_.clear();
            file_ = file;
        }
    }
    std::vector<LibraryReader> readers;
    for (std::size_t k = 0; k < count; ++k) {
        auto reader = take();
        if (!reader) break;
        readers.push_back(std::move(*reader));
    }
    // Each transaction takes its view of the library at its first read. The
    // store lock keeps this process's writes out, not another program's:
    // the store's version moves when one of its commits falls between the
    // first begin and the last, and then they begin again. Should that keep
    // happening, one reader alone, which cannot see two commits; the write
    // lock would keep them out, but a request would wait on it as long as
    // the other program holds it. One after another: begun on several
    // threads at once, they wait on each other's locks in SQLite and take
    // many times longer.
    for (int tried = 0; !readers.empty(); ++tried) {
        if (tried == kTries) {
            for (; readers.size() > 1; readers.pop_back()) give_back(std::move(readers.back()));
        }
        const auto before = library_version(store);
        for (auto& reader : readers) {
            if (begin_library_read(reader.db)) {
                begun.list.push_back(std::move(reader));
            } else {
                give_back(std::move(reader));
            }
        }
        readers.clear();
        const auto after = library_version(store);
        if (before && before == after) {
            begun.version = before;
            return begun;
        }
        if (tried == kTries) return begun;
        for (auto& reader : begun.list) {
            if (reader.end_read()) {
                readers.push_back(std::move(reader));
            } else {
                reader.db = Database();
                forget();
            }
        }
        begun.list.clear();
    }
    return begun;
}

Status LibraryReader::end_read() {
    if (sqlite3_get_autocommit(db.handle())) return {};
    return db.exec_batch("COMMIT");
}

void ReaderPool::give_back(LibraryReader reader) {
    // As many are kept as snapshots have used at once, up to a bound.
    if (!reader.end_read()) {
        reader.db = Database();
        forget();
        return;
    }
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(reader));
}

Result<std::vector<std::string>> list_queue_ids(Database& db) {
    std::vector<std::string> ids;
    auto status = db.query(kListQueue, {}, [&](const SqlRow& row) -> Status {
        ids.push_back(row.text(0));
        return {};
    });
    if (!status) return fail(std::move(status.error()));
    return ids;
}

Status add_to_queue(Database& db, std::string_view id) {
    auto track = get_track(db, id);
    if (!track) return fail(std::move(track.error()));
    if (!track->has_value()) return fail(kTrackNotFound);
    return db.execute(kAddToQueue, {id});
}

Status remove_from_queue(Database& db, std::string_view id) {
    return db.execute(kRemoveFromQueue, {id});
}

Status reorder_queue(Database& db, const std::vector<std::string>& ids) {
    auto current = list_queue_ids(db);
    if (!current) return fail(std::move(current.error()));
    std::vector<std::string> requested = ids;
    std::sort(current->begin(), current->end());
    std::sort(requested.begin(), requested.end());
    if (*current != requested) return fail(kQueueChanged);
    return with_immediate_transaction(db, [&]() -> Status {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto position = static_cast<std::int64_t>(i);
            VD_TRY(db.execute(kSetQueuePosition, {position, ids[i]}));
            VD_TRY(db.execute(kSetTrackPosition, {position, ids[i]}));
        }
        return {};
    });
}

Status delete_track(Database& db, std::string_view id) {
    return with_immediate_transaction(db, [&]() -> Status {
        VD_TRY(db.execute(kDeleteTrack, {id}));
        VD_TRY(remove_from_queue(db, id));
        return db.execute(kDeleteHistory, {id});
    });
}

Status save_settings(Database& db, const Json& settings) {
    return db.execute(kSaveSettings, {canonical_json(settings)});
}

Result<std::optional<std::string>> load_settings_row(Database& db) {
    std::optional<std::string> payload;
    auto status = db.query(kLoadSettings, {}, [&](const SqlRow& row) -> Status {
        payload = row.text(0);
        return {};
    });
    if (!status) return fail(std::move(status.error()));
    return payload;
}

Status record_play(Database& db, std::string_view track_id, std::int64_t at_ms) {
    return db.execute(kRecordPlay, {track_id, at_ms});
}

Result<std::vector<Json>> recent_history(Database& db) {
    std::vector<Json> entries;
    auto status = db.query(kRecentHistory, {}, [&](const SqlRow& row) -> Status {
        entries.push_back(history_row_to_json(row));
        return {};
    });
    if (!status) return fail(std::move(status.error()));
    return entries;
}

ReadTransaction::ReadTransaction(Database& db) : db_(db) {
    began_ = sqlite3_get_autocommit(db_.handle()) && db_.exec_batch("BEGIN");
}

ReadTransaction::~ReadTransaction() {
    // A failed read may have ended it already.
    if (began_ && !sqlite3_get_autocommit(db_.handle()) && !db_.exec_batch("COMMIT")) {
        (void)db_.exec_batch("ROLLBACK");
    }
}

Status with_immediate_transaction(Database& db, const std::function<Status()>& body) {
    VD_TRY(db.exec_batch("BEGIN IMMEDIATE"));
    Status result;
    try {
        result = body();
    } catch (...) {
        (void)db.exec_batch("ROLLBACK");
        throw;
    }
    if (!result) {
        // Some failures end the transaction themselves; a failing ROLLBACK then
        // changes nothing.
        (void)db.exec_batch("ROLLBACK");
        return result;
    }
    Status committed = db.exec_batch("COMMIT");
    if (!committed) {
        // A failed COMMIT can leave the transaction open (busy, deferred
        // constraints); never keep the connection inside it.
        (void)db.exec_batch("ROLLBACK");
    }
    return committed;
}

Status queue_track_in_transaction(Database& db, const Json& body, std::string_view id) {
    const Json* move_to_end = body_member(body, "moveToEnd");
    bool to_end = move_to_end && move_to_end->is_boolean() && move_to_end->get<bool>();
    return with_immediate_transaction(db, [&]() -> Status {
        if (to_end) VD_TRY(remove_from_queue(db, id));
        return add_to_queue(db, id);
    });
}

Status insert_track_in_transaction(Database& db, const Json& body, Json& document, std::string_view id,
                                   const ClosePreparationSession& close_session) {
    const Json* session = body_member(body, "preparationSessionId");
    bool has_session = session && session->is_string() && !session->get_ref<const std::string&>().empty();
    // The caller's document changes only when the transaction commits.
    Json updated = document;
    VD_TRY(with_immediate_transaction(db, [&]() -> Status {
        if (has_session) {
            auto metrics = close_session(db, session->get_ref<const std::string&>(), id);
            if (!metrics) return fail(std::move(metrics.error()));
            // A document that is not an object is refused by save_track below.
            if (updated.is_object()) updated["preparationMetrics"] = std::move(*metrics);
        }
        return save_track(db, updated);
    }));
    document = std::move(updated);
    return {};
}

}  // namespace veldra
