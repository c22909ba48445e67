#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "backend/store/library.hpp"
#include "store_fixture.hpp"

namespace veldra {
namespace {

using test::count_rows;
using test::error_of;
using test::StoreTest;
using test::track;

bool in_transaction(Database& db) {
    return sqlite3_get_autocommit(db.handle()) == 0;
}

TEST_F(StoreTest, TransactionCommitsASuccessfulBody) {
    ASSERT_OK(with_immediate_transaction(db, [&]() -> Status {
        EXPECT_TRUE(in_transaction(db));
        return save_track(db, track("a"));
    }));
    EXPECT_FALSE(in_transaction(db));
    EXPECT_EQ(count_rows(db, "tracks"), 1);
    // Visible to another connection, so really committed.
    Database other = test::open_store(dir.path());
    EXPECT_EQ(count_rows(other, "tracks"), 1);
}

TEST_F(StoreTest, FailingBodyIsRolledBackWithItsOwnError) {
    auto status = with_immediate_transaction(db, [&]() -> Status {
        VD_TRY(save_track(db, track("a")));
        return fail("hỏng");
    });
    EXPECT_EQ(error_of(status), "hỏng");
    EXPECT_FALSE(in_transaction(db));
    EXPECT_EQ(count_rows(db, "tracks"), 0);
    EXPECT_EQ(count_rows(db, "queue"), 0);
}

TEST_F(StoreTest, ThrowingBodyLeavesNoOpenTransaction) {
    EXPECT_THROW((void)with_immediate_transaction(db,
                                                  [&]() -> Status {
                                                      (void)save_track(db, track("a"));
                                                      throw std::runtime_error("boom");
                                                  }),
                 std::runtime_error);
    EXPECT_FALSE(in_transaction(db));
    EXPECT_EQ(count_rows(db, "tracks"), 0);
}

TEST_F(StoreTest, FailedBeginSkipsTheBody) {
    // Another connection holds the write lock; no waiting on this one.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "ra-vo.sqlite").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto impatient = Database::open(dir / "ra-vo.sqlite", 0);
    ASSERT_OK(impatient);

    bool ran = false;
    auto status = with_immediate_transaction(*impatient, [&]() -> Status {
        ran = true;
        return {};
    });
    EXPECT_EQ(error_of(status), "database is locked");
    EXPECT_FALSE(ran);
    EXPECT_FALSE(in_transaction(*impatient));

    ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    EXPECT_OK(with_immediate_transaction(*impatient, [&] { return save_track(*impatient, track("a")); }));
}

// A deferred foreign key is checked only at COMMIT, and SQLite keeps the
// transaction open when that check fails: the one reliable way to make COMMIT
// fail. The store's schema declares no foreign keys, so the test adds its own.
TEST_F(StoreTest, FailedCommitIsRolledBackAndTheConnectionStaysUsable) {
    ASSERT_OK(db.exec_batch("PRAGMA foreign_keys=ON;"
                            "CREATE TABLE parent(id TEXT PRIMARY KEY);"
                            "CREATE TABLE child(parent_id TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
    auto status = with_immediate_transaction(db, [&]() -> Status {
        VD_TRY(save_track(db, track("a")));
        return db.execute("INSERT INTO child(parent_id) VALUES(?)", {"nobody"});
    });
    EXPECT_EQ(error_of(status), "FOREIGN KEY constraint failed");
    EXPECT_FALSE(in_transaction(db));
    EXPECT_EQ(count_rows(db, "tracks"), 0);
    EXPECT_EQ(count_rows(db, "child"), 0);

    // Left open, this BEGIN would fail with "cannot start a transaction within a transaction".
    EXPECT_OK(with_immediate_transaction(db, [&] { return save_track(db, track("b")); }));
    EXPECT_OK(delete_track(db, "b"));
    EXPECT_FALSE(in_transaction(db));
}

}  // namespace
}  // namespace veldra
