// The notes every writer of the library leaves of the track texts it writes,
// and start-up's check of the noted texts: it refuses what the parser
// refuses, with the parser's message for the first such track in library
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace veldra {
namespace {

using test::TempDir;
using Ids = std::vector<std::string>;

std::string track_text(int n) {
    return canonical_json(Json{{"id", "t" + std::to_string(n)},
                               {"duration", 241.5},
                               {"cues", Json::array({Json{{"text", "Dòng " + std::to_string(n)}, {"time", 1.25}}})},
                               {"lyrics", std::string(static_cast<std::size_t>(n % 7) * 300, 'x')}});
}

void put(Database& db, const std::string& id, const std::string& payload, std::int64_t position) {
    ASSERT_OK(db.execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)", {id, payload, position}));
}

// 300 good tracks, their library places the reverse of their rows.
void fill(Database& db) {
    ASSERT_OK(db.exec_batch("BEGIN"));
    for (int n = 0; n < 300; ++n) put(db, "t" + std::to_string(n), track_text(n), 1000 - 2 * n);
    ASSERT_OK(db.exec_batch("COMMIT"));
}

Ids noted(Database& db) {
    Ids ids;
    EXPECT_OK(db.query("SELECT id FROM track_text_notes", {}, [&](const SqlRow& row) -> Status {
        ids.push_back(row.text(0));
        return {};
    }));
    std::ranges::sort(ids);
    return ids;
}

constexpr unsigned kThreads = 4;

TEST(TrackTextNotes, EveryWriteOfATrackTextIsNoted) {
    struct Case {
        const char* name;
        std::function<Status(Database&)> write;
        Ids noted;
    };
    const auto sql = [](const char* statement) {
        return [statement](Database& db) { return db.execute(statement, {}); };
    };
    const std::vector<Case> cases = {
        {"a new track saved", [](Database& db) { return save_track(db, test::track("c")); }, {"c"}},
        {"a track saved again", [](Database& db) { return save_track(db, test::track("a")); }, {"a"}},
        {"an insert", sql(R"(INSERT INTO tracks(id,payload,position) VALUES('c','{}',9))"), {"c"}},
        {"an insert over a noted id", {}, {"c"}},
        {"a replace", sql(R"(REPLACE INTO tracks(id,payload,position) VALUES('a','[]',0))"), {"a"}},
        {"a text changed", sql("UPDATE tracks SET payload=replace(payload,'Bài','x') WHERE id='b'"), {"b"}},
        {"an id changed", sql("UPDATE OR ROLLBACK tracks SET id='z' WHERE id='b'"), {"z"}},
        {"an id missing", sql(R"(INSERT INTO tracks(id,payload,position) VALUES(NULL,'{}',9))"), {""}},
        {"places changed", [](Database& db) { return reorder_queue(db, {"b", "a"}); }, {}},
        {"a track deleted", [](Database& db) { return delete_track(db, "a"); }, {}},
        {"the queue changed", [](Database& db) { return remove_from_queue(db, "a"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Database db = test::open_store(dir.path());
        ASSERT_OK(save_track(db, test::track("a")));
        ASSERT_OK(save_track(db, test::track("b")));
        EXPECT_EQ(noted(db), (Ids{"a", "b"}));
        ASSERT_OK(check_noted_track_texts(db, kThreads));
        EXPECT_EQ(noted(db), Ids{});
        // Statement by statement, as another program would write them.
        if (std::string_view(c.name) == "an insert over a noted id") {
            for (const char* statement :
                 {R"(INSERT OR ABORT INTO tracks(id,payload,position) VALUES('c','{}',9))",
                  "DELETE FROM tracks WHERE id='c'",
                  R"(INSERT OR ABORT INTO tracks(id,payload,position) VALUES('c','{}',9))"}) {
                ASSERT_OK(db.execute(statement, {}));
            }
        } else {
            ASSERT_OK(c.write(db));
        }
        EXPECT_EQ(noted(db), c.noted);
    }
}

// A library from before the notes has every track noted once, when they
// are made.
TEST(TrackTextNotes, AnOlderLibraryHasEveryTrackNotedOnce) {
    TempDir dir;
    {
        auto old = Database::open(dir / kLibraryDatabaseName, 1000);
        ASSERT_OK(old);
        ASSERT_OK(old->exec_batch(
            "PRAGMA journal_mode=WAL; "
            "CREATE TABLE tracks(id TEXT PRIMARY KEY,payload TEXT NOT NULL,position INTEGER NOT NULL); "
            "INSERT INTO tracks VALUES('a','{}',0),('b','{\"duration\":1e400}',1); PRAGMA user_version=1;"));
    }
    {
        Database db = test::open_store(dir.path());
        EXPECT_EQ(noted(db), (Ids{"a", "b"}));
        EXPECT_EQ(test::error_of(check_noted_track_texts(db, kThreads)), "number overflow parsing '1e400'");
    }
    Database db = test::open_store(dir.path());
    EXPECT_EQ(noted(db), (Ids{"a", "b"}));
    ASSERT_OK(db.execute("UPDATE tracks SET payload='{}' WHERE id='b'", {}));
    EXPECT_OK(check_noted_track_texts(db, kThreads));
    EXPECT_EQ(noted(db), Ids{});
}

// Read on one connection (a few texts) or on several threads (many), a
// refused text gives the parser's message and keeps its note.
TEST(TrackTextNotes, CheckRefusesWhatTheParserRefusesWithItsMessage) {
    const std::vector<std::string> bad = {
        R"({"duration":1e400,"id":"x"})",
        R"({"duration":-1e400,"id":"x"})",
        "{\"id\":\"x\",\"title\":\"\xff\"}",
        R"({"id":"x","title":"\ud800"})",
        R"({"id":"x","title":"\udc00"})",
        "{\"id\":\"x\",\"a\":" + std::string(129, '[') + std::string(129, ']') + "}",
        R"({"id":"x"} trailing)",
        "\xEF\xBB\xBF{\"id\":\"x\"}",
        R"({"id":"x","duration":NaN})",
        "not json",
        "",
    };
    for (const bool many : {false, true}) {
        TempDir dir;
        Database db = test::open_store(dir.path());
        fill(db);
        if (!many) ASSERT_OK(check_noted_track_texts(db, kThreads));
        for (const auto& text : bad) {
            SCOPED_TRACE(text + (many ? " among many" : " alone"));
            const auto expected = parse_json(text);
            ASSERT_FALSE(expected);
            put(db, "x", text, 501);
            EXPECT_EQ(test::error_of(check_noted_track_texts(db, kThreads)), expected.error().message);
            EXPECT_EQ(noted(db).size(), many ? 301u : 1u);
            ASSERT_OK(db.execute("DELETE FROM tracks WHERE id='x'", {}));
        }
        EXPECT_OK(check_noted_track_texts(db, kThreads));
        EXPECT_EQ(noted(db), Ids{});
    }
}

// Of several refused texts the first in library order is named, wherever
// their rows stand; a text checked since is not read again.
TEST(TrackTextNotes, NamesTheFirstRefusedTrackInLibraryOrder) {
    const std::string overflow = R"({"duration":1e400,"id":"a"})";
    const std::string not_utf8 = "{\"id\":\"b\",\"title\":\"\xC0\xAF\"}";
    for (const unsigned threads : {1u, kThreads}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        Database db = test::open_store(dir.path());
        fill(db);
        put(db, "a", overflow, 700);
        put(db, "b", not_utf8, 5);
        EXPECT_EQ(test::error_of(check_noted_track_texts(db, threads)), parse_json(not_utf8).error().message);
        ASSERT_OK(db.execute("UPDATE tracks SET position=2000 WHERE id='b'", {}));
        EXPECT_EQ(test::error_of(check_noted_track_texts(db, threads)), "number overflow parsing '1e400'");
        // As if the text had been checked when it was good.
        ASSERT_OK(db.execute("DELETE FROM track_text_notes WHERE id IN ('a','b')", {}));
        EXPECT_OK(check_noted_track_texts(db, threads));
    }
}

// Texts the parser takes, some of which a fast reader would not: numbers
// beyond 64 bits or below the smallest double, deep nesting within the
// limit, white space, repeated keys, and texts larger than the fast reader
// takes.
TEST(TrackTextNotes, CheckAcceptsEveryTextTheParserTakes) {
    const std::vector<std::string> good = {
        R"({"id":"x","n":18446744073709551616})",
        R"({"id":"x","n":1e-400})",
        "{\"id\":\"x\",\"a\":" + std::string(120, '[') + std::string(120, ']') + "}",
        " {\"id\" : \"x\"}\n",
        R"({"id":"x","id":"y"})",
        canonical_json(Json{{"id", "x"}, {"lyrics", std::string(600 * 1024, 'x')}}),
        "{\"id\":\"x\", \"lyrics\":\"" + std::string(600 * 1024, 'y') + "\"}",
    };
    for (const unsigned threads : {1u, kThreads}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        Database db = test::open_store(dir.path());
        fill(db);
        for (std::size_t n = 0; n < good.size(); ++n) {
            put(db, "g" + std::to_string(n), good[n], static_cast<std::int64_t>(n) * 3);
        }
        EXPECT_OK(check_noted_track_texts(db, threads));
        EXPECT_EQ(noted(db), Ids{});
    }
}

// With nothing noted, as at a start after a run that wrote no track, the
// check reads no text and commits nothing, however large the library; the
// note of a track deleted since goes with the others.
TEST(TrackTextNotes, WithNothingNotedTheCheckCommitsNothing) {
    TempDir dir;
    Database db = test::open_store(dir.path());
    fill(db);
    auto watcher = Database::open(dir / kLibraryDatabaseName, 1000);
    ASSERT_OK(watcher);
    const auto data_version = [&] {
        std::int64_t version = -1;
        EXPECT_OK(watcher->query("PRAGMA data_version", {}, [&](const SqlRow& row) -> Status {
            version = row.integer(0);
            return {};
        }));
        return version;
    };
    ASSERT_OK(check_noted_track_texts(db, kThreads));
    const auto before = data_version();
    EXPECT_OK(check_noted_track_texts(db, kThreads));
    EXPECT_EQ(data_version(), before);

    // The noted tracks are found from the notes through the id index, without
    // a read of any track's row.
    std::string plan;
    ASSERT_OK(db.query("EXPLAIN QUERY PLAN " + std::string(noted_tracks_query()), {},
                       [&](const SqlRow& row) -> Status {
                           plan += row.text(3) + "\n";
                           return {};
                       }));
    EXPECT_EQ(plan, "SCAN n\nSEARCH t USING COVERING INDEX sqlite_autoindex_tracks_1 (id=?)\n");

    put(db, "gone", "not json", 7);
    ASSERT_OK(delete_track(db, "gone"));
    EXPECT_EQ(noted(db), Ids{"gone"});
    EXPECT_OK(check_noted_track_texts(db, kThreads));
    EXPECT_EQ(noted(db), Ids{});
}

}  // namespace
}  // namespace veldra
