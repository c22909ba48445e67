/*
 * Wraps one SQLite connection: it opens the connection with the chosen flags and a busy timeout,
 * keeps a small most-recently-used cache of prepared statements, binds parameters, steps
 * statements and can put a temporary deadline busy handler in place. Statements come from
 * prepare_cached, get their values from bind_all, run through step and go back through reset,
 * which clears the bindings for the next use. The connection owns its cached statements and
 * finalizes them before it closes. A move hands over both and leaves the source with a null handle
 * and an empty cache.
 */
#include "backend/store/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace veldra {

std::string SqlRow::text(int column) const { return std::string(text_view(column)); }

std::string_view SqlRow::text_view(int column) const {
    const unsigned char* data = sqlite3_column_text(stmt_, column);
    // A NULL value gives a null pointer and reads as empty text, so NULL and '' look the same
    // here.
    if (!data) return {};
    // Length after the text conversion above.
    int size = sqlite3_column_bytes(stmt_, column);
    return std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::int64_t SqlRow::integer(int column) const {
    // NULL reads as 0; text is converted by SQLite's own rules.
    return sqlite3_column_int64(stmt_, column);
}

double SqlRow::real(int column) const { return sqlite3_column_double(stmt_, column); }

Result<Database> Database::open(const std::filesystem::path& file, int busy_timeout_ms) {
    // The store lock serialises every use of the connection, so SQLite's own
    // connection mutex is not needed.
    return connect(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, busy_timeout_ms);
}

Result<Database> Database::open_reader(const std::filesystem::path& file, int busy_timeout_ms) {
    // Read-only and without CREATE, so a missing file fails to open instead of being made.
    return connect(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, busy_timeout_ms);
}

Result<Database> Database::open_existing(const std::filesystem::path& file, int busy_timeout_ms) {
    // Read-write without CREATE: a missing file is an error, not a new empty database.
    return connect(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, busy_timeout_ms);
}

Result<Database> Database::connect(const std::filesystem::path& file, int flags, int busy_timeout_ms) {
    // Before SQLite's first use in the process: the library's allocation
    // statistics, which nothing reads, would take one lock around every
    // allocation of every connection (this build has no lookaside memory),
    // and connections working side by side would wait on each other there.
    // Where SQLite has been started already this changes nothing.
    static const bool configured = [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still hand back a handle that carries the message; the message is read
        // before the handle is closed, and sqlite3_close_v2 accepts a null handle.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail(std::move(message));
    }
    // Wrapped before the busy-timeout call, so the destructor closes the handle if that call
    // fails.
    Database out(db);
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) return fail(out.last_error());
    out.busy_timeout_ms_ = busy_timeout_ms;
    return out;
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busy_timeout_ms_(other.busy_timeout_ms_), cache_(std::move(other.cache_)) {
    // The source's cache is cleared so that its destructor cannot finalize statements that now
    // belong to this object.
    other.cache_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        // The current connection moves into a local and is closed when this block ends, after the
        // other one has been taken over.
        Database old(std::move(*this));
        db_ = std::exchange(other.db_, nullptr);
        busy_timeout_ms_ = other.busy_timeout_ms_;
        cache_ = std::move(other.cache_);
        other.cache_.clear();
    }
    return *this;
}

Database::Deadline::Deadline(Database& db, int ms)
    : db_(db), until_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {
    // Replaces the connection's busy timeout with this deadline while the object lives; the
    // destructor puts back the stored timeout, which also removes this handler.
    sqlite3_busy_handler(db_.db_, &Deadline::on_busy, this);
}

Database::Deadline::~Deadline() { sqlite3_busy_timeout(db_.db_, db_.busy_timeout_ms_); }

int Database::Deadline::on_busy(void* self, int count) {
    // Returning 1 makes SQLite retry the locked operation; 0 makes it give up with SQLITE_BUSY.
    return static_cast<const Deadline*>(self)->pause(count) ? 1 : 0;
}

bool Database::Deadline::pause(int count) const {
    // The steps SQLite's own timeout sleeps, then 100 ms at a time.
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};
    const auto left = until_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto step = std::chrono::milliseconds(
        count >= 0 && count < static_cast<int>(std::size(kSteps)) ? kSteps[count] : 100);
    // The nap is cut to the time left and rounded up to at least 1 ms: with 0.3 ms left it sleeps
    // 1 ms, and the next call finds the deadline passed.
    const auto nap = std::min<std::chrono::steady_clock::duration>(step, left);
    sqlite3_sleep(static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::milliseconds>(nap).count())));
    return true;
}

Database::~Database() {
    // Cached statements are finalized before the connection closes.
    for (auto& entry : cache_) sqlite3_finalize(entry.second);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
}

Status Database::exec_batch(std::string_view sql) {
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    // Uses SQLite's own message when it gives one, freed after it is copied; otherwise the
    // connection's last error.
    std::string out = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return fail(std::move(out));
}

Status Database::execute(std::string_view sql, std::initializer_list<SqlValue> params) {
    // Goes through query with a callback that ignores rows, so statements that return rows are
    // accepted too.
    return query(sql, params, [](const SqlRow&) -> Status { return {}; });
}

Result<sqlite3_stmt*> Database::prepare_cached(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == sql) {
            // A hit moves its entry to the front, so the back always holds the least recently used
            // statement, which is evicted first.
            cache_.splice(cache_.begin(), cache_, it);
            return cache_.front().second;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    // PERSISTENT tells SQLite the statement will be kept and reused.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(last_error());
    }
    // Text with only white space or comments compiles to no statement.
    if (!stmt) return fail("not an SQL statement");
    cache_.emplace_front(std::string(sql), stmt);
    // Past the cache size, the least recently used statement is finalized; any pointer to it that
    // a caller still holds must not be used.
    if (cache_.size() > kStatementCacheSize) {
        sqlite3_finalize(cache_.back().second);
        cache_.pop_back();
    }
    return stmt;
}

Status Database::bind_all(sqlite3_stmt* stmt, std::initializer_list<SqlValue> params) {
    // Unbound parameters would silently read as NULL; a count mismatch is a fault.
    int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(expected) != params.size()) {
        return fail("wrong number of SQL parameters: got " + std::to_string(params.size()) + ", expected " +
                    std::to_string(expected));
    }
    int index = 1;
    for (const SqlValue& value : params) {
        int rc;
        if (const auto* text = std::get_if<std::string_view>(&value)) {
            // An empty view may carry a null pointer, which SQLite would bind as NULL.
            const char* data = text->data() ? text->data() : "";
            // SQLITE_TRANSIENT makes SQLite copy the text, so the view only has to live until this
            // call returns.
            rc = sqlite3_bind_text64(stmt, index, data, text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            // Any value that is not text is bound as a 64-bit integer.
            rc = sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(value));
        }
        if (rc != SQLITE_OK) return fail(last_error());
        ++index;
    }
    return {};
}

Result<bool> Database::step(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any result other than a row or done, such as SQLITE_BUSY after the handler gives up, becomes
    // the connection's error message.
    return fail(last_error());
}

void Database::reset(sqlite3_stmt* stmt) {
    // reset lets the cached statement run again; clear_bindings sets its parameters back to NULL
    // so an old value cannot carry into the next use.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

Error Database::last_error() const {
    // Reads the most recent error on this connection, so it has to be called before any other
    // SQLite call on it.
    return Error{sqlite3_errmsg(db_), {}};
}

}  // namespace veldra
