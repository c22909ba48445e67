/*
 * Tests for relocate_library_paths. The function reads library/library-root.json and takes the old
 * root it names. It rewrites each stored track path that lies strictly below that root to the same
 * relative path below the library folder, then records the library folder as the new root. Only
 * four fields move: top-level media, reference.audio, reference.package and
 * referenceReport.outputDir. The Relocation fixture opens a fresh store in a temporary library for
 * each test. relocate_by_documents is a plain walk over parsed documents saved through save_track,
 * and the randomized test checks that relocation leaves rows, queue and record exactly as that
 * walk does.
 */
#include "backend/migration/migration.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/migration/path_rules.hpp"
#include "backend/store/library.hpp"
#include "backend/util/files.hpp"
#include "backend/util/json.hpp"
#include "backend/util/random_json.hpp"
#include "migration_fixture.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::read_file;
using test::read_json;
using test::TempDir;
using test::write_file;

class Relocation : public ::testing::Test {
protected:
    // The library folder is created before the store is opened in it; if opening fails, the
    // assertion stops the test before any test body runs.
    void SetUp() override {
        fs::create_directories(library);
        auto opened = open_library_store(library);
        ASSERT_TRUE(opened) << opened.error().message;
        db = std::move(*opened);
    }

    // Writes the record directly, standing in for a root left behind by a migration.
    void record_root(const std::string& root) {
        ASSERT_OK(write_json_atomic(library / "library-root.json", Json{{"root", root}}));
    }

    Json stored(const std::string& id) {
        auto track = get_track(db, id);
        if (!track || !*track) throw std::runtime_error("track missing: " + id);
        return **track;
    }

    std::string in_library(const std::string& rest) const { return (library / rest).string(); }

    TempDir dir;
    fs::path library = dir / "library";
    // The connection every Relocation test saves to and reads from. The kill test swaps it out so
    // it can reopen.
    Database db;
};

TEST_F(Relocation, RebasesOnlyPathsStrictlyInsideTheOldRoot) {
    struct Case {
        const char* id;
        Json before;
        Json after;
    };
    // Only strictly-inside paths change: "/old/lib" and "/old/lib/" equal the root, "/old/library"
    // is a text prefix only, and "/old/lib/../x.mp3" climbs out, so all keep their text.
    // Non-string values, a reference that is not an object and a media key nested under another
    // key are not touched. Keys beside the rebased ones, such as youtube or score, are kept.
    const std::vector<Case> cases = {
        {"inside", Json{{"media", "/old/lib/media/a.mp3"}}, Json{{"media", in_library("media/a.mp3")}}},
        {"elsewhere", Json{{"media", "/other/a.mp3"}}, Json{{"media", "/other/a.mp3"}}},
        {"equal_to_root", Json{{"media", "/old/lib"}}, Json{{"media", "/old/lib"}}},
        {"root_with_slash", Json{{"media", "/old/lib/"}}, Json{{"media", "/old/lib/"}}},
        {"sibling_prefix", Json{{"media", "/old/library/a.mp3"}}, Json{{"media", "/old/library/a.mp3"}}},
        {"climbs_out", Json{{"media", "/old/lib/../x.mp3"}}, Json{{"media", "/old/lib/../x.mp3"}}},
        {"not_text", Json{{"media", 5}}, Json{{"media", 5}}},
        {"no_reference", Json{{"title", "t"}}, Json{{"title", "t"}}},
        {"reference_paths",
         Json{{"reference", {{"audio", "/old/lib/uploads/r.wav"}, {"package", "/old/lib/uploads/p.zip"}, {"youtube", "y"}}}},
         Json{{"reference",
               {{"audio", in_library("uploads/r.wav")}, {"package", in_library("uploads/p.zip")}, {"youtube", "y"}}}}},
        {"reference_partial", Json{{"reference", {{"audio", "/old/lib/r.wav"}}}},
         Json{{"reference", {{"audio", in_library("r.wav")}}}}},
        {"reference_not_object", Json{{"reference", "/old/lib/r.wav"}}, Json{{"reference", "/old/lib/r.wav"}}},
        {"report_output",
         Json{{"referenceReport", {{"outputDir", "/old/lib/reports/x"}, {"score", 3}}}},
         Json{{"referenceReport", {{"outputDir", in_library("reports/x")}, {"score", 3}}}}},
        {"report_not_object", Json{{"referenceReport", {1, 2}}}, Json{{"referenceReport", {1, 2}}}},
        {"nested_media_not_rebased", Json{{"extra", {{"media", "/old/lib/a"}}}}, Json{{"extra", {{"media", "/old/lib/a"}}}}},
    };
    for (const auto& c : cases) {
        Json document = c.before;
        // Each document carries the case name as its id, which is also the id stored() later reads
        // back.
        document["id"] = c.id;
        ASSERT_OK(save_track(db, document));
    }
    record_root("/old/lib");

    ASSERT_OK(relocate_library_paths(db, library));

    for (const auto& c : cases) {
        Json expected = c.after;
        expected["id"] = c.id;
        EXPECT_EQ(stored(c.id), expected) << c.id;
    }
    // After rebasing, the record names the library itself, so a second run finds nothing to move.
    EXPECT_EQ(read_json(library / "library-root.json"), (Json{{"root", library.string()}}));
}

TEST_F(Relocation, OldRootWithTrailingSlashStillMatches) {
    ASSERT_OK(save_track(db, Json{{"id", "a"}, {"media", "/old/lib/a.mp3"}}));
    // A trailing slash on the recorded root still matches, so /old/lib/a.mp3 becomes
    // library/a.mp3.
    record_root("/old/lib/");
    ASSERT_OK(relocate_library_paths(db, library));
    EXPECT_EQ(stored("a").value("media", ""), in_library("a.mp3"));
}

TEST_F(Relocation, RecordsLibraryFolderWhenNothingIsRebased) {
    struct Case {
        const char* name;
        const char* record;  // nullptr: no record file
    };
    // Any record that gives no usable old root (missing, not an object, a root that is not text,
    // an empty root, no root key, or a root that is already the library) rebases nothing and ends
    // with a record naming the library.
    const Case cases[] = {
        {"no_record", nullptr},
        {"not_an_object", "[\"/old/lib\"]"},
        {"root_not_text", "{\"root\":5}"},
        {"root_empty", "{\"root\":\"\"}"},
        {"no_root", "{\"other\":\"/old/lib\"}"},
        {"root_is_library", "same"},
    };
    ASSERT_OK(save_track(db, Json{{"id", "a"}, {"media", "/old/lib/a.mp3"}}));
    // The canonical text is taken once, so each case can check that the stored track is unchanged
    // byte for byte.
    const std::string payload = canonical_json(stored("a"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(library / "library-root.json");
        if (c.record && c.record == std::string_view("same")) {
            record_root(library.string());
        } else if (c.record) {
            write_file(library / "library-root.json", c.record);
        }

        ASSERT_OK(relocate_library_paths(db, library));

        EXPECT_EQ(read_file(library / "library-root.json"), canonical_json(Json{{"root", library.string()}}));
        EXPECT_EQ(canonical_json(stored("a")), payload);
    }
}

// The usual start: the record already names the library and is not written
// again (a rewrite would be a new file under the same name).
TEST_F(Relocation, ARecordOfThisLibraryIsLeftAsItIs) {
    record_root(library.string());
    const auto record = library / "library-root.json";
    struct stat before {};
    ASSERT_EQ(::stat(record.c_str(), &before), 0);
    ASSERT_OK(relocate_library_paths(db, library));
    struct stat after {};
    ASSERT_EQ(::stat(record.c_str(), &after), 0);
    // An unchanged inode shows that the file was not replaced. A write through a new file and a
    // rename would give it a new inode.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(record), canonical_json(Json{{"root", library.string()}}));
}

TEST_F(Relocation, UnreadableRecordFailsWithParserMessage) {
    ASSERT_OK(save_track(db, Json{{"id", "a"}, {"media", "/old/lib/a.mp3"}}));
    write_file(library / "library-root.json", "{\"root\":\"/old/lib\"");

    // A truncated record fails with the parser's own message, and neither the record nor any track
    // changes.
    EXPECT_EQ(error_of(relocate_library_paths(db, library)), error_of(parse_json("{\"root\":\"/old/lib\"")));

    EXPECT_EQ(read_file(library / "library-root.json"), "{\"root\":\"/old/lib\"");
    EXPECT_EQ(stored("a").value("media", ""), "/old/lib/a.mp3");
}

TEST_F(Relocation, FailureRollsBackEveryDocument) {
    ASSERT_OK(save_track(db, Json{{"id", "a"}, {"media", "/old/lib/a.mp3"}}));
    ASSERT_OK(save_track(db, Json{{"id", "b"}, {"media", "/old/lib/b.mp3"}}));
    // The second save fails after the first one was written.
    ASSERT_OK(db.exec_batch("CREATE TRIGGER refuse_b BEFORE UPDATE ON tracks WHEN NEW.id='b' "
                            "BEGIN SELECT RAISE(ABORT,'refused b'); END;"));
    record_root("/old/lib");

    EXPECT_EQ(error_of(relocate_library_paths(db, library)), "refused b");

    // Both tracks keep their old paths, so the whole rebase was rolled back, not only b.
    EXPECT_EQ(stored("a").value("media", ""), "/old/lib/a.mp3");
    EXPECT_EQ(stored("b").value("media", ""), "/old/lib/b.mp3");
    // The record still names the old root, so the next start retries the whole rebase.
    EXPECT_EQ(read_json(library / "library-root.json"), (Json{{"root", "/old/lib"}}));
    // The connection is usable again, outside any transaction.
    ASSERT_OK(db.exec_batch("DROP TRIGGER refuse_b"));
    ASSERT_OK(relocate_library_paths(db, library));
    EXPECT_EQ(stored("b").value("media", ""), in_library("b.mp3"));
}

// Rows of a table in rowid order, each as its values' text.
std::vector<std::vector<std::string>> table_rows(Database& db, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    const auto read = db.query(sql, {}, [&](const SqlRow& row) -> Status {
        rows.push_back({row.text(0), row.text(1), row.text(2), row.text(3)});
        return {};
    });
    EXPECT_TRUE(read) << error_of(read);
    return rows;
}

// The rebase as a document walk: every track parsed, its paths rewritten,
// each changed document saved with save_track, all in one transaction.
Status relocate_by_documents(Database& db, const fs::path& old_root, const fs::path& library) {
    // path_below gives the part of the path below old_root, or nothing when the path is not
    // strictly inside it; values that are not strings are left alone.
    const auto rebase = [&](Json& holder, const char* key) {
        const auto it = holder.find(key);
        if (it == holder.end() || !it->is_string()) return false;
        const auto rest = migration_detail::path_below(fs::path(it->get<std::string>()), old_root);
        if (!rest) return false;
        *it = (library / *rest).string();
        return true;
    };
    const auto rebase_in = [&](Json& document, const char* object, const char* key) {
        const auto it = document.find(object);
        // The field is rebased only when its parent is an object, so an array-wrapped reference is
        // left alone.
        return it != document.end() && it->is_object() && rebase(*it, key);
    };
    return with_immediate_transaction(db, [&]() -> Status {
        auto documents = query_payloads(db, kAllTracksQuery);
        if (!documents) return fail(std::move(documents.error()));
        for (Json& document : *documents) {
            // These use |= rather than ||, so every field is rebased even after an earlier one has
            // already changed.
            bool changed = rebase(document, "media");
            changed |= rebase_in(document, "reference", "audio");
            changed |= rebase_in(document, "reference", "package");
            changed |= rebase_in(document, "referenceReport", "outputDir");
            // Only changed documents are saved. A refused save returns its failure from the
            // transaction body, so relocate_by_documents fails with it.
            if (changed) VD_TRY(save_track(db, document));
        }
        return {};
    });
}

// Random libraries, their texts in the writer's form or spelled otherwise
// (white space, keys out of order or repeated, escapes the writer would not
// use), with paths under the old root spelled in many ways and paths
// elsewhere, ids that name another row, another track, nothing or a row
// whose own id is not text, now and then a broken text: each start leaves
// exactly the rows, texts and queue the document walk leaves, or fails as
// it does and leaves the library as it was.
TEST(RelocationTexts, AsTheDocumentWalkLeavesThem) {
    // A fixed seed makes every run build the same libraries, so a failure can be repeated.
    test::RandomJson r(2027);
    // Old-root paths spelled with escapes, control characters, doubled slashes, dot segments, a
    // trailing slash and the root itself, beside a sibling prefix, a relative path and a path
    // elsewhere.
    const std::vector<std::string> paths = {
        "/old/lib/media/a.mp3", "/old/lib/uploads/bài hát 😀.wav", "/old/lib/x\"y\\z\n\u0001.mp3",
        "/old/lib//double/b",   "/old/x/../lib/c.mp3",           "/old/lib/./d/",
        "/old/lib",             "/old/lib/",                     "/old/library/e",
        "/other/f",             "old/lib/g",                     "/old/lib/reports/run-1",
    };
    // Counts the libraries in which relocation failed. The closing checks require at least one
    // failure and fewer than eight of the twelve, so both outcomes get compared.
    int failed = 0;
    for (int library_number = 0; library_number < 12; ++library_number) {
        SCOPED_TRACE(library_number);
        TempDir dir;
        const fs::path library = dir / "library";
        fs::create_directories(library);
        const int tracks = 1 + r.below(40);
        {
            auto db = open_library_store(library);
            ASSERT_TRUE(db) << db.error().message;
            ASSERT_OK(db->exec_batch("BEGIN"));
            for (int n = 0; n < tracks; ++n) {
                const std::string row_id = "t" + std::to_string(n);
                Json t{{"title", r.text()}, {"cues", r.value(3)}};
                // Mostly the row's own id. Otherwise the id of another row (t0 or t3), or "other",
                // which names no track.
                t["id"] = r.chance(85) ? row_id : r.pick(std::vector<std::string>{"t0", "t3", "other"});
                // No usable id: save_track refuses the track once a path moves.
                if (r.chance(2)) t["id"] = r.pick(std::vector<Json>{"", 5, nullptr});
                const auto path_or_other = [&] { return r.chance(85) ? Json(r.pick(paths)) : r.scalar(); };
                if (r.chance(70)) t["media"] = path_or_other();
                if (r.chance(50)) {
                    Json reference{{"youtube", "https://youtu.be/x"}};
                    if (r.chance(70)) reference["audio"] = path_or_other();
                    if (r.chance(50)) reference["package"] = path_or_other();
                    // A tenth of the references are wrapped in an array, so they have no object to
                    // rebase in.
                    t["reference"] = r.chance(90) ? reference : Json::array({reference});
                }
                if (r.chance(40)) t["referenceReport"] = Json{{"outputDir", path_or_other()}, {"seconds", r.number()}};
                std::string text = r.chance(50) ? canonical_json(t) : r.respell(t, 15);
                // Now and then the text is broken, so parsing it fails.
                if (r.chance(1)) text = r.mutate(text);
                // Most positions follow the insert order; the rest reuse a position another row
                // may also have.
                const auto position = static_cast<std::int64_t>(r.chance(70) ? n : r.below(tracks));
                // Now and then a row whose own id is not text.
                ASSERT_OK(db->execute(r.chance(4) ? "INSERT INTO tracks(id,payload,position) VALUES(CAST(?1 AS BLOB),?2,?3)"
                                                  : "INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)",
                                      {row_id, text, position}));
                if (r.chance(60)) ASSERT_OK(db->execute("INSERT INTO queue(id,position) VALUES(?1,?2)", {row_id, position}));
            }
            ASSERT_OK(db->exec_batch("COMMIT"));
        }
        // The same library beside it, walked document by document.
        fs::copy_file(library / kLibraryDatabaseName, dir / "walked.sqlite");
        auto walked = Database::open_existing(dir / "walked.sqlite", 1000);
        ASSERT_TRUE(walked);
        // The reference result, computed on the copy before the real library is touched.
        const Status expected = relocate_by_documents(*walked, "/old/lib", library);

        auto db = open_library_store(library);
        ASSERT_TRUE(db);
        // A snapshot of every track row, so a failed relocation can be checked for leaving the
        // rows byte for byte.
        const auto before = table_rows(*db, "SELECT rowid,id,payload,position FROM tracks ORDER BY rowid");
        ASSERT_OK(write_json_atomic(library / "library-root.json", Json{{"root", "/old/lib"}}));
        const Status relocated = relocate_library_paths(*db, library);
        // Both runs must succeed or both must fail; on failure their messages must also match.
        ASSERT_EQ(relocated.has_value(), expected.has_value()) << error_of(relocated) << " / " << error_of(expected);
        if (!relocated) {
            ++failed;
            EXPECT_EQ(error_of(relocated), error_of(expected));
            EXPECT_EQ(table_rows(*db, "SELECT rowid,id,payload,position FROM tracks ORDER BY rowid"), before);
            EXPECT_EQ(read_json(library / "library-root.json"), (Json{{"root", "/old/lib"}}));
            continue;
        }
        for (const char* sql : {"SELECT rowid,id,payload,position FROM tracks ORDER BY rowid",
                                "SELECT rowid,id,position,typeof(id) FROM queue ORDER BY rowid"}) {
            EXPECT_EQ(table_rows(*db, sql), table_rows(*walked, sql)) << sql;
        }
        EXPECT_EQ(read_json(library / "library-root.json"), (Json{{"root", library.string()}}));
    }
    // Both ways, in these libraries.
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, 8);
}

// A document saved under another row's id writes that row as the walk over
// the library read beforehand does: the row's own document, read before
// that save, is saved after it, and a document naming a track that is not
// there adds it at the end of the library and the queue.
TEST_F(Relocation, ASaveUnderAnotherIdFollowsTheLibraryAsItStood) {
    const auto put = [&](const char* row_id, const Json& document, std::int64_t position) {
        ASSERT_OK(db.execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)",
                             {row_id, canonical_json(document), position}));
    };
    // Worked case: every payload is read before any save. Row y's document (id z, 1.mp3) is saved
    // to row z first. Row z's own document (2.mp3), read earlier, is saved after it and wins. Row
    // w's document (id new) adds a row new at position 3 and a queue entry at 0. Rows y and w keep
    // their old paths.
    put("y", Json{{"id", "z"}, {"media", "/old/lib/1.mp3"}}, 0);
    put("z", Json{{"id", "z"}, {"media", "/old/lib/2.mp3"}}, 1);
    put("w", Json{{"id", "new"}, {"media", "/old/lib/3.mp3"}}, 2);
    record_root("/old/lib");

    ASSERT_OK(relocate_library_paths(db, library));

    EXPECT_EQ(table_rows(db, "SELECT id,payload,position,rowid FROM tracks ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{
                  {"y", canonical_json(Json{{"id", "z"}, {"media", "/old/lib/1.mp3"}}), "0", "1"},
                  {"z", canonical_json(Json{{"id", "z"}, {"media", in_library("2.mp3")}}), "1", "2"},
                  {"w", canonical_json(Json{{"id", "new"}, {"media", "/old/lib/3.mp3"}}), "2", "3"},
                  {"new", canonical_json(Json{{"id", "new"}, {"media", in_library("3.mp3")}}), "3", "4"},
              }));
    EXPECT_EQ(table_rows(db, "SELECT id,position,rowid,'' FROM queue ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{{"new", "0", "1", ""}}));
}

// A start killed while it rebases, with part of the tracks written, leaves
// every track and the record as they were; the next start rebases them all.
TEST_F(Relocation, AKillMidwayLeavesEveryOldPath) {
    constexpr int kTracks = 40;
    // One transaction for all 40 inserts; each payload carries 3000 bytes of lyrics.
    ASSERT_OK(db.exec_batch("BEGIN"));
    for (int n = 0; n < kTracks; ++n) {
        ASSERT_OK(save_track(db, Json{{"id", "t" + std::to_string(n)},
                                      {"media", "/old/lib/" + std::to_string(n) + ".mp3"},
                                      {"lyrics", std::string(3000, 'x')}}));
    }
    ASSERT_OK(db.exec_batch("COMMIT"));
    record_root("/old/lib");
    const auto old_paths = [&] {
        int old = 0;
        // Counts payloads that still hold a quoted path starting with /old/lib/.
        EXPECT_OK(db.query("SELECT count(*) FROM tracks WHERE instr(payload,'\"/old/lib/')>0", {},
                           [&](const SqlRow& row) -> Status {
                               old = static_cast<int>(row.integer(0));
                               return {};
                           }));
        return old;
    };

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child opens its own connection and relocates on it, so the kill cannot affect the
    // parent's connection.
    if (child == 0) {
        auto own = open_library_store(library);
        if (!own) ::_exit(2);
        // Killed at the twentieth track written, the transaction open.
        static int written = 0;
        sqlite3_update_hook(
            own->handle(), [](void*, int, const char*, const char*, sqlite3_int64) {
                // Each row change counts; the twentieth kills the process while the transaction is
                // still open.
                if (++written == kTracks / 2) ::kill(::getpid(), SIGKILL);
            },
            nullptr);
        (void)relocate_library_paths(*own, library);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The parent's old connection is dropped and the store reopened, so every read comes from the
    // database file as the killed child left it.
    db = Database();
    auto reopened = open_library_store(library);
    ASSERT_TRUE(reopened) << reopened.error().message;
    db = std::move(*reopened);
    // All 40 tracks still hold old paths, so none of the writes made before the kill survived.
    EXPECT_EQ(old_paths(), kTracks);
    EXPECT_EQ(read_json(library / "library-root.json"), (Json{{"root", "/old/lib"}}));
    // The retry rebases every track, t7 among them.
    ASSERT_OK(relocate_library_paths(db, library));
    EXPECT_EQ(old_paths(), 0);
    EXPECT_EQ(stored("t7").value("media", ""), in_library("7.mp3"));
}

TEST(RelocationPaths, LibraryPathThatIsNotUtf8FailsBeforeWriting) {
    TempDir dir;
    // The byte 0xff is not valid UTF-8, so relocation fails with the illegal-byte-sequence text
    // before it writes the record or any track.
    const fs::path library = dir / "lib-\xff";
    fs::create_directories(library);
    auto db = open_library_store(library);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_OK(save_track(*db, Json{{"id", "a"}, {"media", "/old/lib/a.mp3"}}));
    write_file(library / "library-root.json", "{\"root\":\"/old/lib\"}");

    EXPECT_EQ(error_of(relocate_library_paths(*db, library)), test::os_text(std::errc::illegal_byte_sequence));

    EXPECT_EQ(read_file(library / "library-root.json"), "{\"root\":\"/old/lib\"}");
    auto a = get_track(*db, "a");
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((**a).value("media", ""), "/old/lib/a.mp3");
}

}  // namespace
}  // namespace veldra
