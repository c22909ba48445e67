#include "backend/migration/migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/store/library.hpp"
#include "backend/util/files.hpp"
#include "backend/util/json.hpp"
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
    void SetUp() override {
        fs::create_directories(library);
        auto opened = open_library_store(library);
        ASSERT_TRUE(opened) << opened.error().message;
        db = std::move(*opened);
    }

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
    Database db;
};

TEST_F(Relocation, RebasesOnlyPathsStrictlyInsideTheOldRoot) {
    struct Case {
        const char* id;
        Json before;
        Json after;
    };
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
    EXPECT_EQ(read_json(library / "library-root.json"), (Json{{"root", library.string()}}));
}

TEST_F(Relocation, OldRootWithTrailingSlashStillMatches) {
    ASSERT_OK(save_track(db, Json{{"id", "a"}, {"media", "/old/lib/a.mp3"}}));
    record_root("/old/lib/");
    ASSERT_OK(relocate_library_paths(db, library));
    EXPECT_EQ(stored("a").value("media", ""), in_library("a.mp3"));
}

TEST_F(Relocation, RecordsLibraryFolderWhenNothingIsRebased) {
    struct Case {
        const char* name;
        const char* record;  // nullptr: no record file
    };
    const Case cases[] = {
        {"no_record", nullptr},
        {"not_an_object", "[\"/old/lib\"]"},
        {"root_not_text", "{\"root\":5}"},
        {"root_empty", "{\"root\":\"\"}"},
        {"no_root", "{\"other\":\"/old/lib\"}"},
        {"root_is_library", "same"},
    };
    ASSERT_OK(save_track(db, Json{{"id", "a"}, {"media", "/old/lib/a.mp3"}}));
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
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(record), canonical_json(Json{{"root", library.string()}}));
}

TEST_F(Relocation, UnreadableRecordFailsWithParserMessage) {
    ASSERT_OK(save_track(db, Json{{"id", "a"}, {"media", "/old/lib/a.mp3"}}));
    write_file(library / "library-root.json", "{\"root\":\"/old/lib\"");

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

    EXPECT_EQ(stored("a").value("media", ""), "/old/lib/a.mp3");
    EXPECT_EQ(stored("b").value("media", ""), "/old/lib/b.mp3");
    EXPECT_EQ(read_json(library / "library-root.json"), (Json{{"root", "/old/lib"}}));
    // The connection is usable again, outside any transaction.
    ASSERT_OK(db.exec_batch("DROP TRIGGER refuse_b"));
    ASSERT_OK(relocate_library_paths(db, library));
    EXPECT_EQ(stored("b").value("media", ""), in_library("b.mp3"));
}

TEST(RelocationPaths, LibraryPathThatIsNotUtf8FailsBeforeWriting) {
    TempDir dir;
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
