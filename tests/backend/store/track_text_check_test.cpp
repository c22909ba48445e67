// Start-up's check of every stored track text: it refuses what the parser
// refuses, with the parser's message for the first such track in library
// order, reads each text as UTF-8 text whatever the file's encoding, reads
// every row from the table whatever its indexes say, and sees the library
// as it was when it began.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backend/store/track_check.hpp"
#include "store_fixture.hpp"

namespace veldra {
namespace {

using test::TempDir;

// Tracks of about 16 KB: 300 of them make a library the check shares out
// among several readers.
std::string track_text(int n) {
    return canonical_json(Json{{"id", "t" + std::to_string(n)},
                               {"duration", 241.5},
                               {"cues", Json::array({Json{{"text", "Dòng " + std::to_string(n)}, {"time", 1.25}}})},
                               {"lyrics", std::string(static_cast<std::size_t>(12000 + n % 7 * 1000), 'x')}});
}

void put(Database& db, const std::string& id, const std::string& payload, std::int64_t position) {
    ASSERT_OK(db.execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)", {id, payload, position}));
}

// `count` good tracks, their library places the reverse of their rows.
void fill(Database& db, int count = 300) {
    ASSERT_OK(db.exec_batch("BEGIN"));
    for (int n = 0; n < count; ++n) put(db, "t" + std::to_string(n), track_text(n), 1000 - 2 * n);
    ASSERT_OK(db.exec_batch("COMMIT"));
}

// Read the plain way, as the rule has it.
Status read_in_order(Database& db) {
    return for_each_payload(db, kAllTracksQuery, std::nullopt, [](std::string_view payload) -> Status {
        auto parsed = parse_json(payload);
        if (!parsed) return fail(std::move(parsed.error()));
        return {};
    });
}

constexpr unsigned kThreads = 4;

// Read alone on the store's connection (a few tracks) or shared out among
// readers (many), a refused text gives the parser's message.
TEST(TrackTextCheck, RefusesWhatTheParserRefusesWithItsMessage) {
    const std::vector<std::string> bad = {
        R"({"duration":1e400,"id":"x"})",
        R"({"duration":-1e400,"id":"x"})",
        "{\"id\":\"x\",\"title\":\"\xff\"}",
        R"({"id":"x","title":"\ud800"})",
        R"({"id":"x","title":"\udc00"})",
        "{\"id\":\"x\",\"a\":" + std::string(129, '[') + std::string(129, ']') + "}",
        R"({"id":"x"} trailing)",
        "\xEF\xBB\xBF{\"id\":\"x\"}",
        R"({"id":"x","title":"a)" + std::string(1, '\0') + R"(b"})",
        R"({"id":"x","duration":NaN})",
        "not json",
        "",
    };
    for (const bool many : {false, true}) {
        TempDir dir;
        Database db = test::open_store(dir.path());
        if (many) fill(db);
        EXPECT_OK(check_track_texts(db, kThreads));
        for (const auto& text : bad) {
            SCOPED_TRACE(text + (many ? " among many" : " alone"));
            const auto expected = parse_json(text);
            ASSERT_FALSE(expected);
            put(db, "x", text, 501);
            EXPECT_EQ(test::error_of(check_track_texts(db, kThreads)), expected.error().message);
            ASSERT_OK(db.execute("DELETE FROM tracks WHERE id='x'", {}));
        }
        EXPECT_OK(check_track_texts(db, kThreads));
    }
}

// Of several refused texts the first in library order is named, wherever
// their rows stand.
TEST(TrackTextCheck, NamesTheFirstRefusedTrackInLibraryOrder) {
    const std::string overflow = R"({"duration":1e400,"id":"a"})";
    const std::string not_utf8 = "{\"id\":\"b\",\"title\":\"\xC0\xAF\"}";
    for (const unsigned threads : {1u, kThreads}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        Database db = test::open_store(dir.path());
        fill(db);
        put(db, "a", overflow, 700);
        put(db, "b", not_utf8, 5);
        EXPECT_EQ(test::error_of(check_track_texts(db, threads)), parse_json(not_utf8).error().message);
        EXPECT_EQ(test::error_of(read_in_order(db)), parse_json(not_utf8).error().message);
        ASSERT_OK(db.execute("UPDATE tracks SET position=2000 WHERE id='b'", {}));
        EXPECT_EQ(test::error_of(check_track_texts(db, threads)), "number overflow parsing '1e400'");
        ASSERT_OK(db.execute("UPDATE tracks SET payload='{}' WHERE id='a'", {}));
        EXPECT_EQ(test::error_of(check_track_texts(db, threads)), parse_json(not_utf8).error().message);
    }
}

// Texts the parser takes, some of which a fast reader would not: numbers
// beyond 64 bits or below the smallest double, deep nesting within the
// limit, white space, repeated keys, and texts larger than the fast reader
// takes.
TEST(TrackTextCheck, AcceptsEveryTextTheParserTakes) {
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
        EXPECT_OK(check_track_texts(db, threads));
    }
}

// A library stored as UTF-16 is read as the UTF-8 text SQLite gives, as the
// program's every other read of it is.
TEST(TrackTextCheck, ReadsTextAsUtf8WhateverTheFilesEncoding) {
    TempDir dir;
    {
        auto raw = Database::open(dir / kLibraryDatabaseName, 1000);
        ASSERT_TRUE(raw);
        // As a dump is loaded into a file made so.
        ASSERT_OK(raw->exec_batch(
            "PRAGMA encoding='UTF-16le'; "
            "CREATE TABLE tracks(id TEXT PRIMARY KEY,payload TEXT NOT NULL,position INTEGER NOT NULL);"));
    }
    Database db = test::open_store(dir.path());
    fill(db);
    ASSERT_OK(save_track(db, Json{{"id", "v"}, {"title", "Bài ca 🎤"}}));
    std::string encoding;
    ASSERT_OK(db.query("PRAGMA encoding", {}, [&](const SqlRow& row) -> Status {
        encoding = row.text(0);
        return {};
    }));
    ASSERT_EQ(encoding, "UTF-16le");
    for (const unsigned threads : {1u, kThreads}) {
        SCOPED_TRACE(threads);
        EXPECT_OK(check_track_texts(db, threads));
    }
    const std::string lone = R"({"id":"y","title":"\ud800"})";
    put(db, "y", lone, 3);
    for (const unsigned threads : {1u, kThreads}) {
        EXPECT_EQ(test::error_of(check_track_texts(db, threads)), parse_json(lone).error().message) << threads;
    }
}

// The readers see the library as it was when the check began, and only
// so: a text refused or mended after that is left to the next check.
TEST(TrackTextCheck, SeesTheLibraryAsItWasWhenItBegan) {
    TempDir dir;
    Database db = test::open_store(dir.path());
    fill(db);
    auto writer = Database::open(dir / kLibraryDatabaseName, 1000);
    ASSERT_TRUE(writer);
    const std::string bad = R"({"duration":1e400,"id":"t7"})";
    {
        TrackTextCheck check(db, kThreads);
        ASSERT_OK(writer->execute("UPDATE tracks SET payload=?1 WHERE id='t7'", {bad}));
        EXPECT_OK(check.finish(db));
    }
    {
        TrackTextCheck check(db, kThreads);
        ASSERT_OK(writer->execute("UPDATE tracks SET payload=?1 WHERE id='t7'", {track_text(7)}));
        EXPECT_EQ(test::error_of(check.finish(db)), "number overflow parsing '1e400'");
    }
    EXPECT_OK(check_track_texts(db, kThreads));
    // Let go unfinished, a check stops and leaves the library as it was.
    { TrackTextCheck check(db, kThreads); }
    EXPECT_OK(check_track_texts(db, kThreads));
}

// Where the readers cannot read the library by rowid, as after a rebuild of
// the table without one, the tracks are read the plain way.
TEST(TrackTextCheck, ATableTheReadersCannotReadIsReadThePlainWay) {
    TempDir dir;
    {
        auto raw = Database::open(dir / kLibraryDatabaseName, 1000);
        ASSERT_TRUE(raw);
        ASSERT_OK(raw->exec_batch(
            "CREATE TABLE tracks(id TEXT PRIMARY KEY,payload TEXT NOT NULL,position INTEGER NOT NULL) WITHOUT ROWID"));
    }
    Database db = test::open_store(dir.path());
    fill(db);
    EXPECT_OK(check_track_texts(db, kThreads));
    const std::string not_utf8 = "{\"id\":\"b\",\"title\":\"\xC0\xAF\"}";
    put(db, "b", not_utf8, 999);
    put(db, "a", "[", 1001);
    EXPECT_EQ(test::error_of(check_track_texts(db, kThreads)), parse_json(not_utf8).error().message);
}

// The position index made to lack the entry of track `id`, as a damaged
// file can: SQLite takes it for whole, and a read through it misses the
// row, which the integrity check reports.
void drop_index_entry(const std::filesystem::path& dir, const std::string& id) {
    auto db = Database::open(dir / kLibraryDatabaseName, 1000);
    ASSERT_TRUE(db);
    ASSERT_OK(db->exec_batch("DROP INDEX tracks_position; "
                             "CREATE INDEX tracks_position ON tracks(position) WHERE id<>'" + id + "'; "
                             "PRAGMA writable_schema=ON; "
                             "UPDATE sqlite_master SET sql='CREATE INDEX tracks_position ON tracks(position)' "
                             "WHERE name='tracks_position'; "
                             "PRAGMA writable_schema=OFF;"));
}

// A refused text whose row the position index has lost is still found, on
// the store's connection alone and shared out among readers, and among
// several refused texts the first in library order is still the one named.
TEST(TrackTextCheck, ReadsEveryRowWhateverTheIndexSays) {
    const std::string hidden = R"({"duration":1e400,"id":"h"})";
    const std::string later = R"({"duration":-1e400,"id":"l"})";
    for (const bool many : {false, true}) {
        SCOPED_TRACE(many ? "many" : "few");
        TempDir dir;
        {
            Database db = test::open_store(dir.path());
            if (many) fill(db);
            put(db, "h", hidden, 2);
            put(db, "l", later, 3000);
        }
        drop_index_entry(dir.path(), "h");
        Database db = test::open_store(dir.path());
        std::string integrity;
        ASSERT_OK(db.query("PRAGMA integrity_check", {}, [&](const SqlRow& row) -> Status {
            integrity += row.text(0);
            return {};
        }));
        ASSERT_NE(integrity.find("missing from index tracks_position"), std::string::npos) << integrity;
        // Read through the index, the row is not there.
        EXPECT_EQ(test::error_of(read_in_order(db)), "number overflow parsing '-1e400'");
        for (const unsigned threads : {1u, kThreads}) {
            EXPECT_EQ(test::error_of(check_track_texts(db, threads)), "number overflow parsing '1e400'") << threads;
        }
    }
}

// Rows at the ends of the rowid range are read like the others: the readers
// share the range out without overflowing it, whether the span from the
// lowest rowid to the highest cuts into stretches evenly (both ends taken)
// or leaves the last stretch short (one end taken).
TEST(TrackTextCheck, ReadsRowsAtTheEndsOfTheRowidRange) {
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::int64_t refused;
        // A good track at the other end, or none.
        std::optional<std::int64_t> beside;
    };
    const std::vector<Case> cases = {
        {"lowest alone", kLowest, std::nullopt},
        {"highest beside the lowest", kHighest, kLowest},
        {"highest alone", kHighest, std::nullopt},
        {"lowest beside the highest", kLowest, kHighest},
    };
    TempDir dir;
    Database db = test::open_store(dir.path());
    fill(db);
    const std::string bad = R"({"duration":1e400,"id":"x"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_OK(db.execute("INSERT INTO tracks(rowid,id,payload,position) VALUES(?1,'x',?2,1)", {c.refused, bad}));
        if (c.beside) {
            ASSERT_OK(db.execute("INSERT INTO tracks(rowid,id,payload,position) VALUES(?1,'y','{}',2)", {*c.beside}));
        }
        EXPECT_EQ(test::error_of(check_track_texts(db, kThreads)), "number overflow parsing '1e400'");
        ASSERT_OK(db.execute("DELETE FROM tracks WHERE id IN ('x','y')", {}));
    }
    EXPECT_OK(check_track_texts(db, kThreads));
}

// Another program holding the write lock is not waited for: the texts are
// then read on the store's connection, which a writer does not hold up.
TEST(TrackTextCheck, DoesNotWaitForAnotherWriter) {
    TempDir dir;
    Database db = test::open_store(dir.path());
    fill(db);
    put(db, "x", R"({"id":"x","n":-1e400})", 3);
    auto writer = Database::open(dir / kLibraryDatabaseName, 1000);
    ASSERT_TRUE(writer);
    ASSERT_OK(writer->exec_batch("BEGIN IMMEDIATE"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test::error_of(check_track_texts(db, kThreads)), "number overflow parsing '-1e400'");
    // A check that waited for the lock would give up only after the whole
    // busy time-out, and then read the tracks besides.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kLibraryBusyMs));
    ASSERT_OK(writer->exec_batch("ROLLBACK"));
    // The store's connection waits for locks as long as before.
    std::int64_t timeout = 0;
    ASSERT_OK(db.query("PRAGMA busy_timeout", {}, [&](const SqlRow& row) -> Status {
        timeout = row.integer(0);
        return {};
    }));
    EXPECT_EQ(timeout, kLibraryBusyMs);
}

}  // namespace
}  // namespace veldra
