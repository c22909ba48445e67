#pragma once
// A SQLite connection with a small cache of prepared statements.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace veldra {

// A value bound to a positional parameter.
using SqlValue = std::variant<std::string_view, std::int64_t>;

class Database;

// One row of a statement being stepped.
class SqlRow {
public:
    explicit SqlRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
    std::string text(int column) const;
    // Valid until the statement steps again.
    std::string_view text_view(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;

private:
    sqlite3_stmt* stmt_;
};

class Database {
public:
    static constexpr std::size_t kStatementCacheSize = 16;

    // Not connected; only a placeholder until a connection is moved in.
    Database() = default;
    static Result<Database> open(const std::filesystem::path& file, int busy_timeout_ms);
    // A connection that only reads an existing database.
    static Result<Database> open_reader(const std::filesystem::path& file, int busy_timeout_ms);
    // A connection that may write an existing database; it creates none.
    static Result<Database> open_existing(const std::filesystem::path& file, int busy_timeout_ms);

    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs a batch of statements without parameters.
    Status exec_batch(std::string_view sql);

    // Runs one cached statement with positional parameters; `on_row` is called
    // for each result row and may stop the walk by returning an error. It must
    // not run statements on this connection: that could evict or reset the
    // statement being stepped.
    template <class F>
    Status query(std::string_view sql, std::initializer_list<SqlValue> params, F&& on_row);
    Status execute(std::string_view sql, std::initializer_list<SqlValue> params);

    sqlite3* handle() const { return db_; }

    // Until the returned guard goes, every statement waits for other
    // connections' locks only until one moment, `ms` from now, however many
    // statements wait: a run of statements meets "database is locked" after
    // one wait, not after one wait each.
    class Deadline {
    public:
        Deadline(Database& db, int ms);
        ~Deadline();
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;

        // For a statement that SQLite fails as busy without asking the busy
        // handler: sleeps before try `count` (from 0) as the handler would,
        // or gives false once the moment has passed.
        bool pause(int count) const;

    private:
        static int on_busy(void* self, int count);
        Database& db_;
        std::chrono::steady_clock::time_point until_;
    };

private:
    explicit Database(sqlite3* db) : db_(db) {}
    static Result<Database> connect(const std::filesystem::path& file, int flags, int busy_timeout_ms);
    Result<sqlite3_stmt*> prepare_cached(std::string_view sql);
    Status bind_all(sqlite3_stmt* stmt, std::initializer_list<SqlValue> params);
    // SQLITE_ROW gives a row, SQLITE_DONE ends; anything else is an error.
    Result<bool> step(sqlite3_stmt* stmt);
    void reset(sqlite3_stmt* stmt);
    Error last_error() const;

    sqlite3* db_ = nullptr;
    int busy_timeout_ms_ = 0;
    // Most recently used first.
    std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
};

template <class F>
Status Database::query(std::string_view sql, std::initializer_list<SqlValue> params, F&& on_row) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = bind_all(*stmt, params); !bound) {
        reset(*stmt);
        return bound;
    }
    for (;;) {
        auto more = step(*stmt);
        if (!more) {
            reset(*stmt);
            return fail(std::move(more.error()));
        }
        if (!*more) break;
        Status row = on_row(SqlRow(*stmt));
        if (!row) {
            reset(*stmt);
            return row;
        }
    }
    reset(*stmt);
    return {};
}

}  // namespace veldra
