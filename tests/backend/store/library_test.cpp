#include "backend/store/library.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store_fixture.hpp"
#include "support/read_only_file.hpp"
#include "support/earlier_library.hpp"

namespace veldra {
namespace {

using test::count_rows;
using test::error_of;
using test::queue_positions;
using test::Rows;
using test::StoreTest;
using test::track;
using test::track_positions;

using Ids = std::vector<std::string>;

std::string pragma_text(Database& db, const char* sql) {
    std::string value;
    auto status = db.query(sql, {}, [&](const SqlRow& row) -> Status {
        value = row.text(0);
        return {};
    });
    EXPECT_TRUE(status) << error_of(status);
    return value;
}

std::vector<std::string> ids_of(const std::vector<Json>& documents) {
    std::vector<std::string> out;
    for (const auto& d : documents) out.push_back(d.at("id").get<std::string>());
    return out;
}

// Writes a payload as is, bypassing the JSON writer.
void put_raw(Database& db, const char* table, const char* id, const char* payload) {
    std::string sql = std::string("INSERT INTO ") + table +
                      (std::string_view(table) == "tracks" ? "(id,payload,position) VALUES(?,?,99)"
                                                           : "(id,payload) VALUES(?,?)");
    ASSERT_OK(db.execute(sql, {id, payload}));
}

TEST_F(StoreTest, OpenAppliesSchemaInWalModeWithUserVersionOne) {
    EXPECT_EQ(pragma_text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma_text(db, "PRAGMA user_version"), "1");
    EXPECT_TRUE(std::filesystem::exists(dir / "ra-vo.sqlite"));
    for (const char* table : {"tracks", "settings", "audit", "queue", "play_history"}) {
        EXPECT_EQ(count_rows(db, table), 0) << table;
    }

    // Opening again over existing data changes nothing.
    save({"a"});
    Database again = test::open_store(dir.path());
    EXPECT_EQ(track_positions(again), (Rows{{"a", 0}}));
    EXPECT_EQ(queue_positions(again), (Rows{{"a", 0}}));
}

// Every open writes the user version, so that a library this program
// cannot write is refused there with SQLite's own words, and not later at
// the first save.
TEST_F(StoreTest, EveryOpenWritesTheUserVersion) {
    save({"a"});
    auto watcher = Database::open(dir / "ra-vo.sqlite", 1000);
    ASSERT_TRUE(watcher);
    const std::string before = pragma_text(*watcher, "PRAGMA data_version");
    ASSERT_OK(db.exec_batch("PRAGMA user_version=0"));
    { Database again = test::open_store(dir.path()); }
    EXPECT_NE(pragma_text(*watcher, "PRAGMA data_version"), before);
    EXPECT_EQ(pragma_text(*watcher, "PRAGMA user_version"), "1");

    // A file left by a start with other rights, as one run with sudo leaves it.
    watcher = Database();
    db = Database();
    test::ReadOnlyFile read_only(dir / "ra-vo.sqlite");
    if (!read_only.made()) GTEST_SKIP() << "this file system cannot make a file read-only for root";
    auto refused = open_library_store(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "attempt to write a readonly database");
}

// What earlier versions kept beside the tracks goes at the next open, and
// nothing takes its place: the notes of the tracks written since the last
// start (a table, its index and two triggers on the tracks), and the two
// JSON expression indexes start-up read through.
TEST(LibraryOpen, WhatEarlierVersionsKeptGoes) {
    test::TempDir dir;
    {
        Database old = test::open_store(dir.path());
        ASSERT_OK(save_track(old, test::track("a")));
        ASSERT_OK(old.exec_batch(std::string(test::kEarlierTrackTextNotes) + " INSERT INTO track_text_notes VALUES('a'); " +
                                 test::kEarlierStartupIndexes));
    }
    const auto names = [](Database& db) {
        std::vector<std::string> out;
        EXPECT_OK(db.query("SELECT type||' '||name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1", {},
                           [&](const SqlRow& row) -> Status {
                               out.push_back(row.text(0));
                               return {};
                           }));
        return out;
    };
    const std::vector<std::string> current = {"index tracks_position", "table audit",    "table play_history",
                                              "table queue",           "table settings", "table tracks"};
    Database db = test::open_store(dir.path());
    EXPECT_EQ(names(db), current);
    ASSERT_OK(save_track(db, test::track("b")));
    ASSERT_OK(db.execute("UPDATE tracks SET id='c' WHERE id='a'", {}));
    EXPECT_EQ(names(db), current);
    Database again = test::open_store(dir.path());
    EXPECT_EQ(names(again), current);
}

// A save finds the next position without reading the documents, also in a
// library made before the index existed.
TEST_F(StoreTest, TheNextPositionComesFromAnIndex) {
    ASSERT_OK(db.exec_batch("DROP INDEX tracks_position"));
    Database again = test::open_store(dir.path());
    std::string plan;
    ASSERT_OK(again.query("EXPLAIN QUERY PLAN SELECT MAX(position)+1 FROM tracks", {}, [&](const SqlRow& row) -> Status {
        plan += row.text(3) + "\n";
        return {};
    }));
    EXPECT_NE(plan.find("tracks_position"), std::string::npos) << plan;
}

TEST_F(StoreTest, OpenFailsWithDatabaseText) {
    auto missing = open_library_store(dir / "no-such-folder");
    EXPECT_EQ(error_of(missing), "unable to open database file");
}

TEST_F(StoreTest, NewTracksAppendToLibraryAndQueueExistingKeepTheirPlace) {
    save({"a"});
    EXPECT_EQ(track_positions(db), (Rows{{"a", 0}}));
    EXPECT_EQ(queue_positions(db), (Rows{{"a", 0}}));

    save({"b"});
    Json changed = track("a");
    changed["title"] = "đổi";
    ASSERT_OK(save_track(db, changed));
    EXPECT_EQ(track_positions(db), (Rows{{"a", 0}, {"b", 1}}));
    EXPECT_EQ(queue_positions(db), (Rows{{"a", 0}, {"b", 1}}));

    auto stored = get_track(db, "a");
    ASSERT_OK(stored);
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((**stored)["title"], "đổi");

    // A saved track that the user took out of the queue stays out.
    ASSERT_OK(remove_from_queue(db, "b"));
    save({"b"});
    EXPECT_EQ(queue_positions(db), (Rows{{"a", 0}}));
}

TEST_F(StoreTest, PayloadIsTheCompactSortedText) {
    ASSERT_OK(save_track(db, Json{{"title", "x y"}, {"id", "a"}, {"n", 1}}));
    EXPECT_EQ(test::rows(db, "SELECT payload,position FROM tracks"),
              (Rows{{R"({"id":"a","n":1,"title":"x y"})", 0}}));
}

TEST_F(StoreTest, SaveWithoutUsableIdFailsAndWritesNothing) {
    const Json cases[] = {
        Json{{"id", ""}},      Json{{"id", 5}},        Json{{"title", "no id"}},
        Json{{"id", nullptr}}, Json::array({"a"}),     Json(),
        Json("a"),
    };
    for (const auto& document : cases) {
        SCOPED_TRACE(document.dump());
        EXPECT_EQ(error_of(save_track(db, document)), "Thiếu ID bài.");
    }
    EXPECT_EQ(count_rows(db, "tracks"), 0);
    EXPECT_EQ(count_rows(db, "queue"), 0);
}

TEST_F(StoreTest, GettersReadStoredPayloads) {
    for (auto [table, get] : {std::pair{"tracks", &get_track}, std::pair{"audit", &get_audit_record}}) {
        SCOPED_TRACE(table);
        auto none = get(db, "missing");
        ASSERT_OK(none);
        EXPECT_FALSE(none->has_value());

        // A stored null is a value, not a missing row.
        put_raw(db, table, "null", "null");
        auto null_value = get(db, "null");
        ASSERT_OK(null_value);
        ASSERT_TRUE(null_value->has_value());
        EXPECT_TRUE((*null_value)->is_null());

        put_raw(db, table, "broken", "{\"id\":");
        EXPECT_EQ(error_of(get(db, "broken")), error_of(parse_json("{\"id\":")));
    }

    Json record{{"id", "review-session:1"}, {"state", "open"}};
    ASSERT_OK(save_audit_record(db, "review-session:1", record));
    record["state"] = "closed";
    ASSERT_OK(save_audit_record(db, "review-session:1", record));
    auto stored = get_audit_record(db, "review-session:1");
    ASSERT_OK(stored);
    ASSERT_TRUE(stored->has_value());
    EXPECT_TRUE(json_equal(**stored, record));
    EXPECT_EQ(count_rows(db, "audit"), 3);
}

TEST_F(StoreTest, AddToQueueNeedsTheTrackAndIsIdempotent) {
    EXPECT_EQ(error_of(add_to_queue(db, "ghost")), "Không tìm thấy bài.");
    EXPECT_EQ(count_rows(db, "queue"), 0);

    save({"a", "b"});
    ASSERT_OK(remove_from_queue(db, "a"));
    ASSERT_OK(add_to_queue(db, "a"));
    ASSERT_OK(add_to_queue(db, "a"));
    EXPECT_EQ(queue_positions(db), (Rows{{"a", 2}, {"b", 1}}));
    EXPECT_EQ(*list_queue_ids(db), (Ids{"b", "a"}));
}

TEST_F(StoreTest, ReorderQueueRewritesBothTablesInRequestedOrder) {
    save({"a", "b", "c", "d"});
    ASSERT_OK(remove_from_queue(db, "b"));

    ASSERT_OK(reorder_queue(db, {"d", "a", "c"}));
    EXPECT_EQ(*list_queue_ids(db), (Ids{"d", "a", "c"}));
    EXPECT_EQ(queue_positions(db), (Rows{{"a", 1}, {"c", 2}, {"d", 0}}));
    // The unqueued track keeps its library position.
    EXPECT_EQ(track_positions(db), (Rows{{"a", 1}, {"b", 1}, {"c", 2}, {"d", 0}}));
}

TEST_F(StoreTest, ReorderQueueRefusesAnyOtherSetOfIds) {
    save({"a", "b", "c"});
    const Ids requests[] = {
        {"c", "a"},           // one missing
        {"c", "a", "b", "x"}, // one extra
        {"c", "a", "a"},      // one repeated in place of another
        {"c", "a", "b", "a"}, // one repeated on top
        {},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(testing::PrintToString(request));
        EXPECT_EQ(error_of(reorder_queue(db, request)), "Danh sách phát đã thay đổi.");
        EXPECT_EQ(queue_positions(db), (Rows{{"a", 0}, {"b", 1}, {"c", 2}}));
        EXPECT_EQ(track_positions(db), (Rows{{"a", 0}, {"b", 1}, {"c", 2}}));
    }
}

TEST_F(StoreTest, ReorderEmptyQueueWithEmptyRequestSucceeds) {
    EXPECT_OK(reorder_queue(db, {}));
    save({"a"});
    ASSERT_OK(remove_from_queue(db, "a"));
    EXPECT_OK(reorder_queue(db, {}));
    EXPECT_EQ(error_of(reorder_queue(db, {"a"})), "Danh sách phát đã thay đổi.");
}

TEST_F(StoreTest, DeleteTrackRemovesItsQueueRowAndHistory) {
    save({"a", "b"});
    ASSERT_OK(record_play(db, "a", 100));
    ASSERT_OK(record_play(db, "b", 200));
    ASSERT_OK(record_play(db, "a", 300));

    ASSERT_OK(delete_track(db, "a"));
    EXPECT_EQ(track_positions(db), (Rows{{"b", 1}}));
    EXPECT_EQ(queue_positions(db), (Rows{{"b", 1}}));
    EXPECT_EQ(test::rows(db, "SELECT track_id,at FROM play_history"), (Rows{{"b", 200}}));

    // A new track under the same id does not inherit the old plays.
    save({"a"});
    auto history = recent_history(db);
    ASSERT_OK(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0]["id"], "b");

    ASSERT_OK(delete_track(db, "ghost"));
    EXPECT_EQ(count_rows(db, "tracks"), 2);
    EXPECT_EQ(count_rows(db, "queue"), 2);
    EXPECT_EQ(count_rows(db, "play_history"), 1);
}

TEST(LibraryOpen, QueueOfAnOlderDatabaseIsSeededOnceInLibraryOrder) {
    test::TempDir dir;
    {
        // A library written before the queue existed.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "ra-vo.sqlite").c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE tracks(id TEXT PRIMARY KEY,payload TEXT NOT NULL,position INTEGER NOT NULL);"
                               "INSERT INTO tracks VALUES('b','{\"id\":\"b\"}',0),('c','{\"id\":\"c\"}',2),"
                               "('a','{\"id\":\"a\"}',1);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    {
        Database db = test::open_store(dir.path());
        EXPECT_EQ(*list_queue_ids(db), (Ids{"b", "a", "c"}));
        EXPECT_EQ(queue_positions(db), (Rows{{"a", 1}, {"b", 0}, {"c", 2}}));
        ASSERT_OK(remove_from_queue(db, "a"));
    }
    Database db = test::open_store(dir.path());
    EXPECT_EQ(*list_queue_ids(db), (Ids{"b", "c"}));
}

TEST_F(StoreTest, RecentHistoryListsEachTrackOnceNewestFirstUpToThirty) {
    std::vector<std::string> ids;
    for (int i = 0; i < 35; ++i) {
        ids.push_back("t" + std::to_string(i));
        ASSERT_OK(save_track(db, track(ids.back())));
    }
    std::int64_t at = 1'000;
    for (const auto& id : ids) ASSERT_OK(record_play(db, id, at++));
    // Replays of early tracks, one with an older clock: order follows the play, not "at".
    ASSERT_OK(record_play(db, "t0", 5'000));
    ASSERT_OK(record_play(db, "t1", 10));
    // Plays of a track that is not in the library are not listed.
    ASSERT_OK(record_play(db, "ghost", 9'000));

    auto history = recent_history(db);
    ASSERT_OK(history);
    ASSERT_EQ(history->size(), 30u);
    EXPECT_EQ(canonical_json((*history)[0]), R"({"at":1001,"id":"t1","seq":37})");
    EXPECT_EQ(canonical_json((*history)[1]), R"({"at":5000,"id":"t0","seq":36})");
    EXPECT_EQ(canonical_json((*history)[2]), R"({"at":1034,"id":"t34","seq":35})");
    EXPECT_EQ((*history)[29]["id"], "t7");
}

TEST_F(StoreTest, QueryPayloadsKeepsStatementOrder) {
    save({"b", "a"});
    ASSERT_OK(reorder_queue(db, {"a", "b"}));
    auto tracks = query_payloads(db, kAllTracksQuery);
    ASSERT_OK(tracks);
    EXPECT_EQ(ids_of(*tracks), (Ids{"a", "b"}));

    // Creation order, not id order; an update keeps the record's place.
    for (const char* id : {"review-session:2", "preparation-session:1", "review-session:1", "review-session:3"}) {
        ASSERT_OK(save_audit_record(db, id, Json{{"id", id}}));
    }
    ASSERT_OK(save_audit_record(db, "review-session:2", Json{{"id", "review-session:2"}, {"closed", true}}));
    auto reviews = query_payloads(db, kAuditPrefixQuery, "review-session:");
    ASSERT_OK(reviews);
    EXPECT_EQ(ids_of(*reviews), (Ids{"review-session:2", "review-session:1", "review-session:3"}));
    EXPECT_EQ((*reviews)[0]["closed"], true);
}

TEST_F(StoreTest, QueryPayloadsFailsWholeOnBadParameterOrPayload) {
    EXPECT_EQ(error_of(query_payloads(db, kAuditPrefixQuery)), "wrong number of SQL parameters: got 0, expected 1");
    EXPECT_EQ(error_of(query_payloads(db, kAllTracksQuery, "x")), "wrong number of SQL parameters: got 1, expected 0");

    save({"a"});
    put_raw(db, "tracks", "z", "not json");
    EXPECT_EQ(error_of(query_payloads(db, kAllTracksQuery)), error_of(parse_json("not json")));
}

TEST_F(StoreTest, QueueTrackMovesToEndOnlyWhenAskedWithTrue) {
    struct Case {
        const char* name;
        Json body;
        Ids queue;
    };
    const Case cases[] = {
        {"true", Json{{"moveToEnd", true}}, {"b", "c", "a"}},
        {"false", Json{{"moveToEnd", false}}, {"a", "b", "c"}},
        {"text", Json{{"moveToEnd", "true"}}, {"a", "b", "c"}},
        {"number", Json{{"moveToEnd", 1}}, {"a", "b", "c"}},
        {"absent", Json::object(), {"a", "b", "c"}},
        {"no body", Json(), {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh;
        Database store = test::open_store(fresh.path());
        for (const char* id : {"a", "b", "c"}) ASSERT_OK(save_track(store, track(id)));
        ASSERT_OK(queue_track_in_transaction(store, c.body, "a"));
        EXPECT_EQ(*list_queue_ids(store), c.queue);
    }
}

TEST_F(StoreTest, QueueTrackAppendsUnqueuedAndRefusesUnknown) {
    save({"a", "b"});
    ASSERT_OK(remove_from_queue(db, "a"));
    ASSERT_OK(queue_track_in_transaction(db, Json::object(), "a"));
    EXPECT_EQ(*list_queue_ids(db), (Ids{"b", "a"}));

    EXPECT_EQ(error_of(queue_track_in_transaction(db, Json{{"moveToEnd", true}}, "ghost")), "Không tìm thấy bài.");
    EXPECT_EQ(*list_queue_ids(db), (Ids{"b", "a"}));
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
}

struct CloseCall {
    std::string session;
    std::string track;
};

class InsertTrackTest : public StoreTest {
protected:
    ClosePreparationSession closer(Result<Json> outcome) {
        return [this, outcome](Database& store, std::string_view session, std::string_view track_id) -> Result<Json> {
            calls.push_back({std::string(session), std::string(track_id)});
            // The session record is written inside the same transaction.
            auto saved = save_audit_record(store, session, Json{{"outcome", "created"}});
            if (!saved) return fail(std::move(saved.error()));
            return outcome;
        };
    }

    std::vector<CloseCall> calls;
};

TEST_F(InsertTrackTest, ClosesTheSessionAndStoresItsMetrics) {
    Json document = track("a");
    const Json metrics{{"seconds", 12}};
    ASSERT_OK(insert_track_in_transaction(db, Json{{"preparationSessionId", "preparation-session:1"}}, document, "a",
                                          closer(metrics)));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].session, "preparation-session:1");
    EXPECT_EQ(calls[0].track, "a");
    EXPECT_TRUE(json_equal(document["preparationMetrics"], metrics));

    auto stored = get_track(db, "a");
    ASSERT_OK(stored);
    ASSERT_TRUE(stored->has_value());
    EXPECT_TRUE(json_equal(**stored, document));
    EXPECT_EQ(*list_queue_ids(db), (Ids{"a"}));
    EXPECT_EQ(count_rows(db, "audit"), 1);
}

TEST_F(InsertTrackTest, WithoutASessionIdOnlySavesTheTrack) {
    const Json bodies[] = {
        Json::object(),
        Json{{"preparationSessionId", ""}},
        Json{{"preparationSessionId", 7}},
        Json{{"preparationSessionId", nullptr}},
        Json(),
    };
    int n = 0;
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.dump());
        std::string id = "t" + std::to_string(n++);
        Json document = track(id);
        ASSERT_OK(insert_track_in_transaction(db, body, document, id, closer(Json::object())));
        EXPECT_FALSE(document.contains("preparationMetrics"));
        auto stored = get_track(db, id);
        ASSERT_OK(stored);
        EXPECT_TRUE(stored->has_value());
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(count_rows(db, "queue"), 5);
}

TEST_F(InsertTrackTest, AFailureOfEitherStepRollsBothBack) {
    const Json body{{"preparationSessionId", "preparation-session:1"}};

    Json document = track("a");
    EXPECT_EQ(error_of(insert_track_in_transaction(db, body, document, "a", closer(fail("phiên đã đóng")))),
              "phiên đã đóng");
    EXPECT_FALSE(document.contains("preparationMetrics"));

    Json nameless{{"title", "no id"}};
    EXPECT_EQ(error_of(insert_track_in_transaction(db, body, nameless, "a", closer(Json{{"seconds", 1}}))),
              "Thiếu ID bài.");
    EXPECT_FALSE(nameless.contains("preparationMetrics"));

    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(count_rows(db, "tracks"), 0);
    EXPECT_EQ(count_rows(db, "queue"), 0);
    EXPECT_EQ(count_rows(db, "audit"), 0);
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
}

TEST_F(StoreTest, SettingsRowIsWrittenWholeAndReadBack) {
    auto none = load_settings_row(db);
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());

    ASSERT_OK(save_settings(db, Json{{"uiLanguage", "en"}, {"offset", 0}}));
    ASSERT_OK(save_settings(db, Json{{"uiLanguage", "vi"}, {"offset", -20}}));
    auto row = load_settings_row(db);
    ASSERT_OK(row);
    EXPECT_EQ(row->value_or(""), R"({"offset":-20,"uiLanguage":"vi"})");
    EXPECT_EQ(count_rows(db, "settings"), 1);
}

}  // namespace

namespace {

// Every id a reader sees, in library order.
std::vector<std::string> ids_on(Database& reader) {
    auto plan = plan_track_scan(reader);
    if (!plan) throw std::runtime_error(plan.error().message);
    std::vector<std::string> by_row(plan->rowids.size());
    auto read = read_track_stretch(reader, *plan, 0, by_row.size(), [&](std::size_t row, std::string_view payload) {
        by_row[row] = (*parse_json(payload))["id"].get<std::string>();
        return Status{};
    });
    if (!read) throw std::runtime_error(read.error().message);
    std::vector<std::string> out;
    for (const auto row : plan->order) out.push_back(by_row[row]);
    return out;
}

}  // namespace

TEST_F(StoreTest, APooledReaderKeepsTheLibraryAsItWasWhenBegun) {
    save({"a"});
    save({"b"});
    ReaderPool pool;
    auto reader = pool.begin_locked(db);
    ASSERT_TRUE(reader);
    // Changes after the reader began, as a request would make them once the
    // store lock is let go.
    save({"c"});
    ASSERT_OK(reorder_queue(db, {"c", "b", "a"}));
    ASSERT_OK(db.execute("UPDATE tracks SET position=-1 WHERE id='c'", {}));
    ASSERT_OK(delete_track(db, "a"));
    EXPECT_EQ(ids_on(reader->db), (std::vector<std::string>{"a", "b"}));
    pool.give_back(std::move(*reader));

    // The same connection, begun again, sees them.
    auto again = pool.begin_locked(db);
    ASSERT_TRUE(again);
    EXPECT_EQ(ids_on(again->db), (std::vector<std::string>{"c", "b"}));
    pool.give_back(std::move(*again));
}

TEST_F(StoreTest, ReadersBegunTogetherAllKeepTheLibraryAsItWas) {
    save({"a"});
    save({"b"});
    ReaderPool pool;
    auto begun = pool.begin_locked(db, 5);
    auto& readers = begun.list;
    ASSERT_EQ(readers.size(), 5u);
    // Nothing else committed meanwhile: the commit they see is the store's now.
    ASSERT_TRUE(begun.version);
    EXPECT_EQ(begun.version, library_version(db));
    save({"c"});
    ASSERT_OK(delete_track(db, "a"));
    for (auto& reader : readers) EXPECT_EQ(ids_on(reader.db), (std::vector<std::string>{"a", "b"}));
    for (auto& reader : readers) pool.give_back(std::move(reader));

    auto again = pool.begin_locked(db, 5).list;
    ASSERT_EQ(again.size(), 5u);
    for (auto& reader : again) EXPECT_EQ(ids_on(reader.db), (std::vector<std::string>{"b", "c"}));
    for (auto& reader : again) pool.give_back(std::move(reader));

    // None while the store has a transaction open.
    ASSERT_OK(with_immediate_transaction(db, [&]() -> Status {
        EXPECT_TRUE(pool.begin_locked(db, 3).list.empty());
        return {};
    }));
}

// Another program commits between the readers' begins as often as it can,
// changing the first and the last track in one transaction each time: the
// readers begun together still all see one commit.
TEST_F(StoreTest, ReadersBegunTogetherSeeOneCommitOfAnotherProgram) {
    save({"a", "b", "c"});
    ReaderPool pool;
    std::atomic<bool> done = false;
    std::thread other([&] {
        auto writer = Database::open(sqlite3_db_filename(db.handle(), "main"), 5000);
        ASSERT_OK(writer);
        ASSERT_OK(writer->exec_batch("PRAGMA synchronous=OFF"));
        for (int n = 1; !done; ++n) {
            ASSERT_OK(with_immediate_transaction(*writer, [&]() -> Status {
                for (const char* id : {"a", "c"}) {
                    VD_TRY(writer->execute("UPDATE tracks SET payload=?1 WHERE id=?2",
                                           {canonical_json(Json{{"id", id}, {"title", std::to_string(n)}}), id}));
                }
                return {};
            }));
        }
    });
    const auto titles_on = [](Database& reader) {
        return test::rows(reader, "SELECT group_concat(json_extract(payload,'$.title')), 0 FROM tracks "
                                  "WHERE id IN ('a','c')")[0].first;
    };
    int mixed = 0;
    std::string example;
    for (int i = 0; i < 300; ++i) {
        auto readers = pool.begin_locked(db, 8);
        ASSERT_FALSE(readers.list.empty());
        std::vector<std::string> seen;
        for (auto& reader : readers.list) seen.push_back(titles_on(reader.db));
        for (const auto& titles : seen) {
            if (titles != seen.front()) {
                ++mixed;
                example = seen.front() + " and " + titles;
            }
        }
        for (auto& reader : readers.list) pool.give_back(std::move(reader));
    }
    done = true;
    other.join();
    EXPECT_EQ(mixed, 0) << "e.g. " << example;
}

TEST_F(StoreTest, NoPooledReaderWhileTheStoreHasATransactionOpen) {
    save({"a"});
    ReaderPool pool;
    // A reader could not see what the transaction has not committed.
    ASSERT_OK(with_immediate_transaction(db, [&]() -> Status {
        EXPECT_FALSE(pool.begin_locked(db));
        return {};
    }));
    EXPECT_TRUE(pool.begin_locked(db));

    // Nor for a database without a file.
    auto memory = Database::open(":memory:", 1000);
    ASSERT_OK(memory);
    EXPECT_FALSE(pool.begin_locked(*memory));
}

TEST_F(StoreTest, ATakenReaderSeesWhatWasCommittedWhenItReads) {
    ReaderPool pool;
    EXPECT_FALSE(pool.take());  // no file known yet
    pool.attach(db);
    save({"a"});
    auto reader = pool.take();
    ASSERT_TRUE(reader);
    EXPECT_EQ(ids_on(reader->db), (std::vector<std::string>{"a"}));
    save({"b"});
    EXPECT_EQ(ids_on(reader->db), (std::vector<std::string>{"a", "b"}));
    pool.give_back(std::move(*reader));
    // Kept for the next taker.
    auto again = pool.take();
    ASSERT_TRUE(again);
    EXPECT_EQ(ids_on(again->db), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoreTest, RelaxedCommitsSkipTheDiskWaitOnlyWhileTheyLive) {
    const auto level = [&] { return test::rows(db, "SELECT '', synchronous FROM pragma_synchronous")[0].second; };
    const auto checkpoints = [&] { return std::stoi(pragma_text(db, "PRAGMA wal_autocheckpoint")); };
    ASSERT_OK(db.exec_batch("PRAGMA synchronous=FULL"));
    ASSERT_EQ(checkpoints(), 1000);
    {
        auto relaxed = RelaxedCommits::begin(db);
        ASSERT_OK(relaxed);
        EXPECT_EQ(level(), 1);
        EXPECT_EQ(checkpoints(), 1000);
        save({"a"});
    }
    EXPECT_EQ(level(), 2);
    {
        auto unflushed = RelaxedCommits::begin(db, RelaxedCommits::Level::Unflushed);
        ASSERT_OK(unflushed);
        EXPECT_EQ(level(), 0);
        EXPECT_EQ(checkpoints(), 0);
        // Moved, it restores the settings once, when the last owner goes.
        auto moved = std::move(*unflushed);
    }
    EXPECT_EQ(level(), 2);
    EXPECT_EQ(checkpoints(), 1000);
    // A connection that already waits less is left as it is.
    ASSERT_OK(db.exec_batch("PRAGMA synchronous=OFF"));
    { auto relaxed = RelaxedCommits::begin(db); }
    EXPECT_EQ(level(), 0);
}

// Another program that holds the library with a lock that keeps readers out
// too, or one that keeps writers out. The start waits for it once, whichever
// statements meet it: a lock that goes within the store's busy time lets the
// start go on, and one that stays ends it with "database is locked" after
// that one wait, not after one for each statement that meets the lock (each
// used to wait its own 5 s), nor at once (the switch to WAL used to give up
// at once on a writer in a rollback journal).
namespace {

constexpr auto kBusy = std::chrono::milliseconds(kLibraryBusyMs);

struct HeldLock {
    const char* name;
    const char* journal;  // the library's journal mode
    const char* hold;     // what the other connection runs and keeps
    // Run on that connection near the end of the wait: it lets the first
    // lock go and takes one that only keeps writers out, so that one
    // statement of the start waits for each.
    const char* hand_over = nullptr;
};

void PrintTo(const HeldLock& lock, std::ostream* out) { *out << lock.name; }

constexpr const char* kWalExclusive =
    "PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE; UPDATE settings SET payload=payload; "
    "INSERT INTO audit(id,payload) VALUES('x','{}'); COMMIT";
constexpr const char* kBeginExclusive = "BEGIN EXCLUSIVE; INSERT INTO audit(id,payload) VALUES('x','{}')";
constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE; INSERT INTO audit(id,payload) VALUES('x','{}')";

const HeldLock kLocks[] = {
    {"WalExclusiveLockingMode", "WAL", kWalExclusive},
    {"RollbackJournalExclusive", "DELETE", kBeginExclusive},
    {"WalImmediate", "WAL", kBeginImmediate},
    // Another program switched the library back from WAL and is writing.
    {"RollbackJournalImmediate", "DELETE", kBeginImmediate},
};

// The other program, on a connection of its own to a library the store made.
class OtherProgram {
public:
    OtherProgram(const std::filesystem::path& library, const HeldLock& lock) {
        { test::open_store(library); }
        EXPECT_EQ(sqlite3_open((library / kLibraryDatabaseName).c_str(), &db_), SQLITE_OK);
        EXPECT_TRUE(run(std::string("PRAGMA journal_mode=") + lock.journal)) << sqlite3_errmsg(db_);
        EXPECT_TRUE(run(lock.hold)) << sqlite3_errmsg(db_);
    }
    ~OtherProgram() { close(); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    bool run(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    // Ends the program: every lock it holds goes.
    void close() { sqlite3_close(std::exchange(db_, nullptr)); }

private:
    sqlite3* db_ = nullptr;
};

class ALockedLibrary : public ::testing::TestWithParam<HeldLock> {};

TEST_P(ALockedLibrary, IsRefusedAfterOneWait) {
    const HeldLock& lock = GetParam();
    test::TempDir dir;
    OtherProgram other(dir.path(), lock);
    std::atomic<bool> handed_over = false;
    std::jthread later;
    if (lock.hand_over) {
        later = std::jthread([&] {
            std::this_thread::sleep_for(kBusy * 9 / 10);
            handed_over = other.run(lock.hand_over);
        });
    }

    const auto started = std::chrono::steady_clock::now();
    auto refused = open_library_store(dir.path());
    const auto waited = std::chrono::steady_clock::now() - started;
    if (later.joinable()) later.join();
    // The other program lets go and takes its write lock in one breath; a
    // start that took the lock in between shows nothing of the wait.
    if (lock.hand_over && !handed_over) GTEST_SKIP() << "the start got in between the two locks";

    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "database is locked");
    // It waited, and only once: after a hand-over, a second wait would end
    // 1.9 waits in.
    EXPECT_GE(waited, kBusy / 2);
    EXPECT_LT(waited, kBusy * 9 / 5);
}

INSTANTIATE_TEST_SUITE_P(Library, ALockedLibrary, ::testing::ValuesIn(kLocks),
                         [](const auto& info) { return std::string(info.param.name); });

// The first lock keeps the schema from being read; the second is met by a
// later statement (a write), or by the switch to WAL itself once it has read
// the schema.
INSTANTIATE_TEST_SUITE_P(
    HandedOver, ALockedLibrary,
    ::testing::Values(HeldLock{"WalExclusiveLockingModeThenAWriter", "WAL", kWalExclusive,
                               "PRAGMA locking_mode=NORMAL; SELECT count(*) FROM audit; BEGIN IMMEDIATE; "
                               "INSERT INTO audit(id,payload) VALUES('y','{}')"},
                      HeldLock{"RollbackJournalExclusiveThenAWriter", "DELETE", kBeginExclusive,
                               "COMMIT; BEGIN IMMEDIATE; INSERT INTO audit(id,payload) VALUES('y','{}')"}),
    [](const auto& info) { return std::string(info.param.name); });

class ALibraryLockThatGoes : public ::testing::TestWithParam<HeldLock> {};

TEST_P(ALibraryLockThatGoes, IsWaitedFor) {
    test::TempDir dir;
    OtherProgram other(dir.path(), GetParam());
    std::jthread ending([&] {
        std::this_thread::sleep_for(kBusy * 2 / 5);
        other.close();
    });

    const auto started = std::chrono::steady_clock::now();
    auto opened = open_library_store(dir.path());
    const auto waited = std::chrono::steady_clock::now() - started;
    ending.join();

    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(pragma_text(*opened, "PRAGMA journal_mode"), "wal");
    // The lock was there to wait for.
    EXPECT_GE(waited, kBusy / 5);
}

INSTANTIATE_TEST_SUITE_P(Library, ALibraryLockThatGoes, ::testing::ValuesIn(kLocks),
                         [](const auto& info) { return std::string(info.param.name); });

// Reading the setting reads the schema, which such a lock keeps out: the
// begin fails then, rather than pass for one that relaxed the commits.
TEST(LibraryRelaxedCommits, FailWhenTheSettingCannotBeRead) {
    test::TempDir dir;
    OtherProgram other(dir.path(), kLocks[0]);  // keeps readers out
    auto late = Database::open(dir / kLibraryDatabaseName, 100);
    ASSERT_TRUE(late);
    for (const auto level : {RelaxedCommits::Level::Normal, RelaxedCommits::Level::Unflushed}) {
        EXPECT_EQ(error_of(RelaxedCommits::begin(*late, level)), "database is locked");
    }
    other.close();
    EXPECT_OK(RelaxedCommits::begin(*late));
}

}  // namespace
}  // namespace veldra
