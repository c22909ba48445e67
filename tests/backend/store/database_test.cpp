/*
 * These tests check the Database wrapper over a SQLite connection: opening, binding parameters by
 * position, error text, recovery after a failed or stopped statement, a statement cache of sixteen
 * entries, batch errors and moves. Each test gets a fresh temporary folder and a connection opened
 * in it. Helpers let a test inspect the connection's live prepared statements with SQLite's own
 * API, or read a single integer through query. The cache tests depend on the call order, because
 * each call to select_int both compiles or reuses a statement and marks it as most recently used.
 */
#include "backend/store/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <set>
#include <string>

#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

using test::error_of;

class DatabaseTest : public ::testing::Test {
protected:
    // Throws when the open fails, so an error while setting up the fixture fails the test before
    // its body runs.
    static Database open_at(const std::filesystem::path& file) {
        auto db = Database::open(file, 1000);
        if (!db) throw std::runtime_error(db.error().message);
        return std::move(*db);
    }

    // SQL texts of the statements currently alive on the connection.
    std::multiset<std::string> live_statements() {
        std::multiset<std::string> out;
        // sqlite3_next_stmt walks every statement prepared on the connection, whether cached or
        // not. A multiset counts repeated SQL texts separately, so a statement compiled twice
        // would show up twice.
        for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) {
            out.insert(sqlite3_sql(s));
        }
        return out;
    }

    std::int64_t select_int(const std::string& sql) {
        // Stays -1 if the query returns no row.
        std::int64_t value = -1;
        auto status = db.query(sql, {}, [&](const SqlRow& row) -> Status {
            value = row.integer(0);
            return {};
        });
        EXPECT_TRUE(status) << sql << ": " << error_of(status);
        return value;
    }

    test::TempDir dir;
    // Declared after dir, so the folder exists by the time this member is initialised.
    Database db = open_at(dir / "db.sqlite");
};

TEST_F(DatabaseTest, OpenFailureCarriesSqliteText) {
    auto missing = Database::open(dir / "no-such-folder" / "db.sqlite", 1000);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "unable to open database file");
}

TEST_F(DatabaseTest, BindsTextAndIntegersByPosition) {
    const std::string_view with_nul("a\0b", 3);
    const auto big = std::numeric_limits<std::int64_t>::max();
    std::vector<std::string> texts;
    std::int64_t number = 0;
    // Columns 0–6 are typeof(?1), ?1, typeof(?2), ?2, typeof(?3), ?3 and ?4. Column 5 is read as
    // an integer, so INT64_MAX must come back exactly.
    ASSERT_OK(db.query("SELECT typeof(?1),?1,typeof(?2),?2,typeof(?3),?3,?4", {std::string_view{}, with_nul, big, "Thiếu ID bài."},
                       [&](const SqlRow& row) -> Status {
                           // Column 5 is left out here because it is read as a number below.
                           for (int c : {0, 1, 2, 3, 4, 6}) texts.push_back(row.text(c));
                           number = row.integer(5);
                           return {};
                       }));
    // An empty view (null data) must bind as '' rather than NULL, and text is bound by length.
    EXPECT_EQ(texts, (std::vector<std::string>{"text", "", "text", std::string(with_nul), "integer", "Thiếu ID bài."}));
    EXPECT_EQ(number, big);
}

TEST_F(DatabaseTest, ReportsStatementErrorsAndStaysUsable) {
    ASSERT_OK(db.exec_batch("CREATE TABLE t(id TEXT PRIMARY KEY)"));
    struct Case {
        const char* sql;
        std::vector<std::string> params;
        const char* message;
    };
    const Case cases[] = {
        {"SELEC 1", {}, "near \"SELEC\": syntax error"},
        {"SELECT * FROM missing", {}, "no such table: missing"},
        {"SELECT ?1", {}, "wrong number of SQL parameters: got 0, expected 1"},
        {"SELECT 1", {"x"}, "wrong number of SQL parameters: got 1, expected 0"},
        {"INSERT INTO t(id) VALUES(?)", {"a"}, "UNIQUE constraint failed: t.id"},
        {"  ", {}, "not an SQL statement"},
    };
    // Seeds "a" so that the later insert case breaks the primary key.
    ASSERT_OK(db.execute("INSERT INTO t(id) VALUES(?)", {"a"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // Each case has zero or one parameter, so only c.params[0] is ever passed.
        Status status = c.params.empty() ? db.execute(c.sql, {}) : db.execute(c.sql, {c.params[0]});
        EXPECT_EQ(error_of(status), c.message);
    }
    // The statements that failed on binding or stepping are reset and work again.
    EXPECT_OK(db.execute("INSERT INTO t(id) VALUES(?)", {"b"}));
    EXPECT_EQ(test::count_rows(db, "t"), 2);
}

TEST_F(DatabaseTest, StoppedWalkResetsTheStatement) {
    const std::string sql = "SELECT column1 FROM (VALUES(1),(2),(3))";
    std::vector<std::int64_t> seen;
    auto stop_at_two = [&](const SqlRow& row) -> Status {
        seen.push_back(row.integer(0));
        // A failing Status from the callback ends the walk, and query returns that Status as is.
        if (row.integer(0) == 2) return fail("stop");
        return {};
    };
    EXPECT_EQ(error_of(db.query(sql, {}, stop_at_two)), "stop");
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));

    // Left unreset, the cached statement would resume at row 3.
    seen.clear();
    EXPECT_OK(db.query(sql, {}, [&](const SqlRow& row) -> Status {
        seen.push_back(row.integer(0));
        return {};
    }));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(DatabaseTest, StatementCacheKeepsSixteenMostRecentlyUsed) {
    // Sixteen distinct texts fill the cache exactly.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(select_int("SELECT " + std::to_string(i)), i);
    EXPECT_EQ(live_statements().size(), 16u);

    // Touching the oldest makes "SELECT 1" the least recently used.
    EXPECT_EQ(select_int("SELECT 0"), 0);
    // Compiling a seventeenth statement evicts "SELECT 1", which is now the least recently used.
    EXPECT_EQ(select_int("SELECT 16"), 16);
    auto live = live_statements();
    EXPECT_EQ(live.size(), 16u);
    EXPECT_EQ(live.count("SELECT 0"), 1u);
    EXPECT_EQ(live.count("SELECT 1"), 0u);
    EXPECT_EQ(live.count("SELECT 16"), 1u);

    // A reused statement is not compiled twice; evicted ones compile again.
    for (int round = 0; round < 2; ++round) {
        // After each round, the last sixteen used are "SELECT 24" through "SELECT 39". A second
        // round must evict and recompile them again, not keep duplicates.
        for (int i = 0; i < 40; ++i) EXPECT_EQ(select_int("SELECT " + std::to_string(i)), i);
    }
    live = live_statements();
    EXPECT_EQ(live.size(), 16u);
    // Sixteen distinct texts among sixteen live statements means no text was prepared twice.
    EXPECT_EQ(std::set<std::string>(live.begin(), live.end()).size(), 16u);
    EXPECT_EQ(live.count("SELECT 39"), 1u);
    EXPECT_EQ(live.count("SELECT 23"), 0u);
}

TEST_F(DatabaseTest, BatchErrorCarriesSqliteText) {
    // The error comes from the second CREATE, because the first one succeeded.
    EXPECT_EQ(error_of(db.exec_batch("CREATE TABLE x(a); CREATE TABLE x(a);")), "table x already exists");
    // The first statement of the batch ran.
    EXPECT_OK(db.execute("INSERT INTO x(a) VALUES(1)", {}));
}

TEST_F(DatabaseTest, MovesKeepOneOwnerOfTheConnection) {
    ASSERT_OK(db.exec_batch("CREATE TABLE t(a)"));
    EXPECT_OK(db.execute("INSERT INTO t(a) VALUES(?)", {std::int64_t{1}}));
    // After the move, db no longer owns a connection, but the fixture still destroys it at
    // teardown.
    Database moved(std::move(db));
    EXPECT_OK(moved.execute("INSERT INTO t(a) VALUES(?)", {std::int64_t{2}}));

    // Assigning over an open connection closes it (the leak checker sees a leak otherwise).
    Database other = open_at(dir / "other.sqlite");
    EXPECT_OK(other.execute("SELECT 1", {}));
    // Closes the connection other held and takes over moved's, so the table with its two rows is
    // visible through other.
    other = std::move(moved);
    EXPECT_EQ(test::count_rows(other, "t"), 2);
}

}  // namespace
}  // namespace veldra
