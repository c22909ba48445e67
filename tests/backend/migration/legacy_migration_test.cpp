/*
 * Tests for migrate_legacy_profile. It moves an old profile folder into the data home as
 * legacy-profile, moves that profile's library subfolder to the library path, and records its
 * progress in home/legacy-migration.json. The tests run from a fresh start, from each state an
 * interrupted run can leave behind (an incomplete marker with the folders in between), and from
 * refused inputs such as bad paths, links, copies that differ and unreadable markers. In the
 * cross-volume fixture the profile lives on another file system, so the profile must be copied,
 * verified and flushed rather than renamed. The wrapped fsync below records each flushed file in a
 * set, and the flush test later reads that set under its mutex. relocated_track opens the moved
 * library and rebases it as start-up would, which lets a test check where the stored track's media
 * path ends up.
 */
#include "backend/migration/migration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <string>

#include "backend/store/library.hpp"
#include "backend/util/files.hpp"
#include "backend/util/json.hpp"
#include "migration_fixture.hpp"

// Every flush to disk in this program, by the file it reached: the program
// is linked with fsync wrapped.
namespace {
// Serialises __wrap_fsync's inserts against the flush test's clear and read of flushed_files.
std::mutex flush_mutex;
// Files are keyed by device and inode rather than by path, so a file flushed under one name and
// renamed afterwards still matches its final path.
std::set<std::pair<dev_t, ino_t>> flushed_files;
}  // namespace

// With the linker's --wrap=fsync, every fsync call in the program reaches __wrap_fsync, and
// __real_fsync names the library's own fsync.
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
    struct stat st {};
    // If fstat fails, the flush still goes through unrecorded, and the real fsync's result is
    // returned unchanged so the code under test sees its own errors.
    if (::fstat(fd, &st) == 0) {
        std::lock_guard lock(flush_mutex);
        flushed_files.emplace(st.st_dev, st.st_ino);
    }
    return __real_fsync(fd);
}

namespace veldra {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::read_file;
using test::read_json;
using test::TempDir;
using test::write_file;

// The error texts migrate_legacy_profile returns, compared verbatim: kBadPaths for refused path
// combinations, kUnfinished when an incomplete marker meets two databases, kMismatch when a copy
// differs from its source, and kLinkRefused for a symbolic link in the legacy tree.
constexpr const char* kBadPaths = "Đường dẫn chuyển thư viện không hợp lệ.";
constexpr const char* kUnfinished = "Lần chuyển thư viện trước chưa xong. Giữ nguyên cả hai thư mục để khôi phục.";
constexpr const char* kMismatch = "Kiểm tra bản sao không khớp.";
constexpr const char* kLinkRefused = "Không chuyển thư mục chứa liên kết.";

class LegacyMigration : public ::testing::Test {
protected:
    // A finished marker has exactly four keys, which the size check enforces: complete true,
    // source, destination (home/legacy-profile) and at. The at value is a millisecond time between
    // not_before and now, so a marker left over from before the call would fail.
    void expect_complete_marker(std::uint64_t not_before) {
        const Json marker = read_json(home / "legacy-migration.json");
        EXPECT_EQ(marker.size(), 4u) << marker.dump();
        EXPECT_EQ(marker.value("complete", false), true);
        EXPECT_EQ(marker.value("source", ""), profile.string());
        EXPECT_EQ(marker.value("destination", ""), (home / "legacy-profile").string());
        ASSERT_TRUE(marker.contains("at") && marker["at"].is_number_integer()) << marker.dump();
        EXPECT_GE(marker["at"].get<std::uint64_t>(), not_before);
        EXPECT_LE(marker["at"].get<std::uint64_t>(), now_ms());
    }

    // Writes the marker a migration leaves when it has started but not finished, so that a test
    // can then arrange the folders as if the process had stopped at a later step.
    void write_incomplete_marker() {
        ASSERT_OK(write_json_atomic(home / "legacy-migration.json",
                                    Json{{"complete", false},
                                         {"destination", (home / "legacy-profile").string()},
                                         {"source", profile.string()}}));
    }

    // The library in L, opened and relocated as start-up does next.
    Json relocated_track() {
        // Failures throw instead of using ASSERT_*, because gtest's fatal assertions can only be
        // used in functions returning void.
        auto db = open_library_store(library);
        if (!db) throw std::runtime_error(db.error().message);
        auto relocated = relocate_library_paths(*db, library);
        if (!relocated) throw std::runtime_error(relocated.error().message);
        auto track = get_track(*db, "t1");
        if (!track || !*track) throw std::runtime_error("track t1 missing");
        return **track;
    }

    // Each test gets its own temporary root, and the three paths below live inside it.
    TempDir dir;
    // profile sits beside home, not inside it, because a home inside the legacy folder is refused
    // as a bad path.
    fs::path profile = dir / "old-profile";
    fs::path home = dir / "home";
    // library lies inside home, as the path checks require.
    fs::path library = home / "library";
};

TEST_F(LegacyMigration, SameVolumeMovesByRenames) {
    test::make_legacy_profile(profile);
    // Inodes taken before the call: if they are the same afterwards, the files were renamed rather
    // than copied.
    const auto settings_inode = test::inode_of(profile / "settings.json");
    const auto database_inode = test::inode_of(profile / "library" / "ra-vo.sqlite");
    const auto started = now_ms();

    ASSERT_OK(migrate_legacy_profile(profile, home, library));

    EXPECT_FALSE(fs::exists(profile));
    EXPECT_FALSE(fs::exists(home / "legacy-copy"));
    EXPECT_FALSE(fs::exists(home / "legacy-profile" / "library"));
    // Same inodes: moved, not copied.
    EXPECT_EQ(test::inode_of(home / "legacy-profile" / "settings.json"), settings_inode);
    EXPECT_EQ(test::inode_of(library / "ra-vo.sqlite"), database_inode);
    EXPECT_EQ(read_file(library / "media" / "song.mp3"), "mp3 bytes");
    EXPECT_EQ(read_file(library / "library-root.json"),
              canonical_json(Json{{"root", (profile / "library").string()}}));
    expect_complete_marker(started);

    // The track was saved as profile/library/media/song.mp3, and relocation turns it into
    // library/media/song.mp3.
    EXPECT_EQ(relocated_track().value("media", ""), (library / "media" / "song.mp3").string());
    EXPECT_EQ(read_json(library / "library-root.json"), (Json{{"root", library.string()}}));

    // A later start finds the library and the finished marker and does nothing.
    const auto marker_text = read_file(home / "legacy-migration.json");
    // A second call finds a database in the library and a finished marker, and leaves the marker
    // byte for byte.
    ASSERT_OK(migrate_legacy_profile(profile, home, library));
    EXPECT_EQ(read_file(home / "legacy-migration.json"), marker_text);
}

TEST_F(LegacyMigration, NothingToMigrate) {
    // A profile without library/ra-vo.sqlite counts as nothing to migrate: the profile stays and
    // home is never even created.
    write_file(profile / "settings.json", "{}");
    ASSERT_OK(migrate_legacy_profile(profile, home, library));
    EXPECT_TRUE(fs::exists(profile / "settings.json"));
    EXPECT_FALSE(fs::exists(home));
}

TEST_F(LegacyMigration, LibraryWithOwnDatabaseIgnoresLegacyProfile) {
    test::make_legacy_profile(profile);
    // A database already in the library takes precedence over the legacy one, and no marker is
    // written.
    write_file(library / "ra-vo.sqlite", "own database");

    ASSERT_OK(migrate_legacy_profile(profile, home, library));

    EXPECT_TRUE(fs::exists(profile / "library" / "ra-vo.sqlite"));
    EXPECT_TRUE(fs::exists(profile / "settings.json"));
    EXPECT_FALSE(fs::exists(home / "legacy-migration.json"));
    EXPECT_FALSE(fs::exists(home / "legacy-profile"));
    EXPECT_EQ(read_file(library / "ra-vo.sqlite"), "own database");
}

TEST_F(LegacyMigration, CompleteMarkerWithLibraryLeavesEverything) {
    test::make_legacy_profile(profile);
    write_file(library / "ra-vo.sqlite", "own database");
    // The marker has an extra key and no source, yet is left untouched, so the four-key form is
    // only what a migration writes, not what a later start requires.
    const std::string marker = "{\"at\":5,\"complete\":true,\"extra\":1}";
    write_file(home / "legacy-migration.json", marker);

    ASSERT_OK(migrate_legacy_profile(profile, home, library));

    EXPECT_TRUE(fs::exists(profile / "library" / "ra-vo.sqlite"));
    EXPECT_EQ(read_file(home / "legacy-migration.json"), marker);
}

// A finished migration stays finished when the library database is gone
// since: start-up makes a new one rather than failing on every start.
TEST_F(LegacyMigration, CompleteMarkerWithoutLibraryDatabaseLeavesEverything) {
    // Runs once with home/legacy-profile kept and once with it removed; each pass starts from a
    // fresh home and a fresh profile.
    for (const bool destination_kept : {true, false}) {
        SCOPED_TRACE(destination_kept ? "legacy-profile kept" : "legacy-profile removed");
        fs::remove_all(home);
        test::make_legacy_profile(profile);
        ASSERT_OK(migrate_legacy_profile(profile, home, library));
        const auto marker = read_file(home / "legacy-migration.json");
        // Only the library database is removed after a finished migration, so media stays in place
        // and the finished marker must still win.
        fs::remove(library / "ra-vo.sqlite");
        if (!destination_kept) fs::remove_all(home / "legacy-profile");

        EXPECT_OK(migrate_legacy_profile(profile, home, library));

        EXPECT_EQ(read_file(home / "legacy-migration.json"), marker);
        EXPECT_FALSE(fs::exists(home / "legacy-profile" / "library"));
        EXPECT_EQ(read_file(library / "media" / "song.mp3"), "mp3 bytes");
    }
}

TEST_F(LegacyMigration, UnfinishedWithBothDatabasesKeepsBothFolders) {
    struct Case {
        const char* name;
        bool legacy_at_destination;  // else at the source
    };
    // The legacy database sits either at the source or already at the destination. Together with
    // the library's own database and an incomplete marker, neither case can be resolved, so the
    // call fails with kUnfinished.
    for (const Case c : {Case{"at_source", false}, Case{"at_destination", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::remove_all(profile);
        test::make_legacy_profile(c.legacy_at_destination ? home / "legacy-profile" : profile);
        write_file(library / "ra-vo.sqlite", "own database");
        write_incomplete_marker();
        const auto marker = read_file(home / "legacy-migration.json");

        EXPECT_EQ(error_of(migrate_legacy_profile(profile, home, library)), kUnfinished);

        // Nothing is deleted or rewritten: both databases and the marker bytes stay as they were.
        EXPECT_TRUE(fs::exists((c.legacy_at_destination ? home / "legacy-profile" : profile) / "library" /
                               "ra-vo.sqlite"));
        EXPECT_EQ(read_file(library / "ra-vo.sqlite"), "own database");
        EXPECT_EQ(read_file(home / "legacy-migration.json"), marker);
    }
}

TEST_F(LegacyMigration, ResumesAfterProfileMovedBeforeLibraryMoved) {
    test::make_legacy_profile(profile);
    write_incomplete_marker();
    fs::create_directories(home);
    // Simulates a stop after the profile was renamed into home but before its library folder was
    // moved out of it.
    fs::rename(profile, home / "legacy-profile");
    const auto started = now_ms();

    ASSERT_OK(migrate_legacy_profile(profile, home, library));

    EXPECT_FALSE(fs::exists(home / "legacy-profile" / "library"));
    EXPECT_TRUE(fs::exists(home / "legacy-profile" / "settings.json"));
    EXPECT_TRUE(fs::exists(library / "ra-vo.sqlite"));
    // The root record names profile/library, the folder the track paths were saved under, not
    // home/legacy-profile/library, where the library was just before this move.
    EXPECT_EQ(read_json(library / "library-root.json"), (Json{{"root", (profile / "library").string()}}));
    expect_complete_marker(started);
    EXPECT_EQ(relocated_track().value("media", ""), (library / "media" / "song.mp3").string());
}

TEST_F(LegacyMigration, ResumeAfterLibraryMovedOnlyFixesMarker) {
    struct Case {
        const char* name;
        std::string marker;
        Json kept;  // the keys besides "complete" and "at" afterwards
    };
    // Each case has the library already moved, so only the marker is rewritten. A complete value
    // that is the string "true" does not count as finished. Other keys of an object marker
    // survive, and a marker that is not an object becomes an object holding only complete and at.
    const Case cases[] = {
        {"object", "{\"complete\":false,\"destination\":\"/d\",\"note\":[1],\"source\":\"/s\"}",
         Json{{"destination", "/d"}, {"note", {1}}, {"source", "/s"}}},
        {"complete_not_boolean", "{\"complete\":\"true\",\"source\":\"/s\"}", Json{{"source", "/s"}}},
        {"not_an_object", "[1,2]", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        write_file(home / "legacy-profile" / "settings.json", "{}");
        write_file(library / "ra-vo.sqlite", "moved database");
        write_file(home / "legacy-migration.json", c.marker);
        const auto started = now_ms();

        ASSERT_OK(migrate_legacy_profile(profile, home, library));

        Json marker = read_json(home / "legacy-migration.json");
        EXPECT_EQ(marker.value("complete", false), true);
        ASSERT_TRUE(marker.contains("at") && marker["at"].is_number_integer());
        EXPECT_GE(marker["at"].get<std::uint64_t>(), started);
        marker.erase("complete");
        marker.erase("at");
        EXPECT_EQ(marker, c.kept);
        EXPECT_EQ(read_file(library / "ra-vo.sqlite"), "moved database");
        EXPECT_TRUE(fs::exists(home / "legacy-profile" / "settings.json"));
        // No root record is written on this path, so the next start's relocation has no old root
        // to rebase from.
        EXPECT_FALSE(fs::exists(library / "library-root.json"));
    }
}

TEST_F(LegacyMigration, CopiedButNotDeletedIsVerifiedThenDeleted) {
    test::make_legacy_profile(profile);
    write_incomplete_marker();
    // Leaves a full copy at the destination with the source still present, the state after a copy
    // but before the delete.
    fs::copy(profile, home / "legacy-profile", fs::copy_options::recursive);

    ASSERT_OK(migrate_legacy_profile(profile, home, library));

    // The copy matched the source, so the source was deleted and the migration finished.
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_TRUE(fs::exists(library / "ra-vo.sqlite"));
    EXPECT_EQ(read_json(home / "legacy-migration.json").value("complete", false), true);
}

TEST_F(LegacyMigration, VerificationMismatchKeepsLegacyFolder) {
    test::make_legacy_profile(profile);
    write_incomplete_marker();
    fs::copy(profile, home / "legacy-profile", fs::copy_options::recursive);
    // Changed after it was copied: same size, other bytes.
    write_file(profile / "library" / "media" / "song.mp3", "MP3 BYTES");

    EXPECT_EQ(error_of(migrate_legacy_profile(profile, home, library)), kMismatch);

    EXPECT_EQ(read_file(profile / "library" / "media" / "song.mp3"), "MP3 BYTES");
    EXPECT_TRUE(fs::exists(profile / "library" / "ra-vo.sqlite"));
    // After a mismatch the library is never created and the marker stays incomplete, so a later
    // start still sees an unfinished migration.
    EXPECT_FALSE(fs::exists(library));
    EXPECT_EQ(read_json(home / "legacy-migration.json").value("complete", true), false);
}

TEST_F(LegacyMigration, LinkInLegacyFolderIsRefusedOnVerification) {
    test::make_legacy_profile(profile);
    write_incomplete_marker();
    fs::copy(profile, home / "legacy-profile", fs::copy_options::recursive);
    // The link is added to the source after the copy and points outside the profile, at the test
    // root. Verification refuses it and leaves it in place.
    fs::create_symlink(dir.path(), profile / "outside");

    EXPECT_EQ(error_of(migrate_legacy_profile(profile, home, library)), kLinkRefused);

    EXPECT_TRUE(fs::exists(profile / "library" / "ra-vo.sqlite"));
    EXPECT_TRUE(fs::is_symlink(profile / "outside"));
    EXPECT_FALSE(fs::exists(library));
}

TEST_F(LegacyMigration, PathChecks) {
    const fs::path r = dir.path();
    struct Case {
        const char* name;
        fs::path legacy, data_home, lib;
        bool valid;
    };
    // The invalid cases: relative paths are refused, the library must lie strictly inside home
    // (not equal to it, even with a trailing slash, and not in a sibling such as hx), home may not
    // be or lie inside the legacy folder (even when spelled through ".."), and the legacy folder
    // may not be legacy-profile or lie under legacy-copy. The two valid cases show that paths are
    // compared by components, not by text prefix.
    const Case cases[] = {
        {"legacy_relative", "old", r / "h", r / "h" / "library", false},
        {"home_relative", r / "old", "h", "h/library", false},
        {"library_is_home", r / "old", r / "h", r / "h", false},
        {"library_is_home_with_slash", r / "old", r / "h", r / "h/", false},
        {"library_outside_home", r / "old", r / "h", r / "library", false},
        {"library_in_sibling_with_prefix", r / "old", r / "h", r / "hx" / "library", false},
        {"home_is_legacy", r / "old", r / "old", r / "old" / "library", false},
        {"home_inside_legacy", r / "old", r / "old" / "h", r / "old" / "h" / "library", false},
        {"home_inside_legacy_dotted", r / "old", r / "x" / ".." / "old" / "h", r / "old" / "h" / "library", false},
        {"legacy_is_destination", r / "h" / "legacy-profile", r / "h", r / "h" / "library", false},
        {"legacy_inside_copy", r / "h" / "legacy-copy" / "p", r / "h", r / "h" / "library", false},
        {"home_beside_legacy_with_prefix", r / "old", r / "old-h", r / "old-h" / "library", true},
        {"legacy_beside_home_with_prefix", r / "h" / "legacy-profile2", r / "h", r / "h" / "library", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = migrate_legacy_profile(c.legacy, c.data_home, c.lib);
        if (c.valid) {
            // The valid cases pass because nothing exists at the legacy path, so there is nothing
            // to migrate.
            EXPECT_OK(result);  // nothing to migrate
        } else {
            EXPECT_EQ(error_of(result), kBadPaths);
        }
    }
}

// Its own folders reached through a link are still its own: the legacy
// profile would be verified against itself and then deleted.
TEST_F(LegacyMigration, OwnFoldersReachedThroughALinkAreRefused) {
    // The profile already sits at the destination, with an incomplete marker. If the link were not
    // resolved, the first case would verify the folder against itself and then delete it.
    test::make_legacy_profile(home / "legacy-profile");
    write_incomplete_marker();
    fs::create_directory_symlink(home, dir / "home-link");
    fs::create_directories(dir / "old");
    // old-link resolves to old, so old-link/h is in fact inside the legacy folder.
    fs::create_directory_symlink(dir / "old", dir / "old-link");
    struct Case {
        const char* name;
        fs::path legacy, data_home;
    };
    const Case cases[] = {
        {"legacy is the destination", dir / "home-link" / "legacy-profile", home},
        {"home inside legacy", dir / "old", dir / "old-link" / "h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(migrate_legacy_profile(c.legacy, c.data_home, c.data_home / "library")), kBadPaths);
    }
    // The legacy database surviving shows that neither case touched any folder.
    EXPECT_TRUE(fs::exists(home / "legacy-profile" / "library" / "ra-vo.sqlite"));
    EXPECT_FALSE(fs::exists(library));
}

TEST_F(LegacyMigration, UnreadableMarkerFailsWithParserMessage) {
    test::make_legacy_profile(profile);
    write_file(home / "legacy-migration.json", "{\"complete\":");

    // An unparsable marker fails with exactly the parser's own message for the same text, and the
    // profile is left in place.
    EXPECT_EQ(error_of(migrate_legacy_profile(profile, home, library)),
              error_of(parse_json("{\"complete\":")));
    EXPECT_TRUE(fs::exists(profile / "library" / "ra-vo.sqlite"));
}

TEST_F(LegacyMigration, RenameFailureReportsOsText) {
    // The marker says a migration started, but the legacy folder is gone.
    write_incomplete_marker();
    // With no profile anywhere, the resumed rename fails and the error is the operating system's
    // text for a missing file.
    EXPECT_EQ(error_of(migrate_legacy_profile(profile, home, library)),
              test::os_text(std::errc::no_such_file_or_directory));
}

TEST_F(LegacyMigration, PathThatIsNotUtf8FailsBeforeMoving) {
    // The byte 0xff cannot appear in valid UTF-8, so the call fails with the text for an illegal
    // byte sequence before it writes a marker or moves anything.
    const fs::path odd = dir / "old-\xff";
    test::make_legacy_profile(odd);

    auto result = migrate_legacy_profile(odd, home, library);

    EXPECT_EQ(error_of(result), test::os_text(std::errc::illegal_byte_sequence));
    EXPECT_TRUE(fs::exists(odd / "library" / "ra-vo.sqlite"));
    EXPECT_FALSE(fs::exists(home / "legacy-migration.json"));
}

// A legacy profile on another file system: /dev/shm against the test folder.
class CrossVolumeMigration : public LegacyMigration {
protected:
    void SetUp() override {
        // Skips when the shared-memory folder could not be made, or when it shares a device with
        // the test folder, since both cases would give a plain rename.
        if (!shm.ok() || test::device_of(shm.path()) == test::device_of(dir.path())) {
            GTEST_SKIP() << "no second file system for a cross-volume move";
        }
        // Runs after the base fixture's member initialisers, so every later use of profile,
        // including the marker's expected source, points at the other volume.
        profile = shm.path() / "old-profile";
    }

    test::ShmDir shm;
};

TEST_F(CrossVolumeMigration, CopiesVerifiesRenamesThenDeletes) {
    test::make_legacy_profile(profile);
    // A file of 200000 bytes beside the small ones must arrive whole in the copy.
    write_file(profile / "cache" / "big.bin", std::string(200000, 'z'));
    const auto started = now_ms();

    ASSERT_OK(migrate_legacy_profile(profile, home, library));

    EXPECT_FALSE(fs::exists(profile));
    // Only the profile folder goes; its parent shared-memory folder stays for ShmDir to remove.
    EXPECT_TRUE(fs::exists(shm.path()));
    EXPECT_FALSE(fs::exists(home / "legacy-copy"));
    EXPECT_EQ(read_file(home / "legacy-profile" / "settings.json"), "{\"volume\":7}");
    EXPECT_EQ(read_file(home / "legacy-profile" / "cache" / "big.bin"), std::string(200000, 'z'));
    EXPECT_EQ(read_file(library / "media" / "song.mp3"), "mp3 bytes");
    expect_complete_marker(started);
    EXPECT_EQ(relocated_track().value("media", ""), (library / "media" / "song.mp3").string());
}

// The old profile goes only once its copy is on disk: on the other volume
// the delete may reach the disk before the copy would.
TEST_F(CrossVolumeMigration, EveryCopiedFileAndFolderIsFlushedBeforeTheOldProfileGoes) {
    test::make_legacy_profile(profile);
    write_file(profile / "cache" / "big.bin", std::string(200000, 'z'));
    {
        // Clears records left by earlier work in this process, so only flushes made by this
        // migration count.
        std::lock_guard lock(flush_mutex);
        flushed_files.clear();
    }
    ASSERT_OK(migrate_legacy_profile(profile, home, library));

    std::lock_guard lock(flush_mutex);
    // Every directory and file under both destination roots, the roots included, must have been
    // flushed. recursive_directory_iterator does not follow symbolic links by default.
    for (const fs::path& root : {home / "legacy-profile", library}) {
        EXPECT_TRUE(flushed_files.contains({test::device_of(root), test::inode_of(root)})) << root;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const fs::path& path = entry.path();
            EXPECT_TRUE(flushed_files.contains({test::device_of(path), test::inode_of(path)})) << path;
        }
    }
}

TEST_F(CrossVolumeMigration, LinkInLegacyFolderStopsTheCopy) {
    test::make_legacy_profile(profile);
    // A link inside the library folder. On this volume the copy itself finds it, so nothing
    // reaches home/legacy-profile and the marker stays incomplete.
    fs::create_symlink(profile / "settings.json", profile / "library" / "link");

    EXPECT_EQ(error_of(migrate_legacy_profile(profile, home, library)), kLinkRefused);

    EXPECT_TRUE(fs::exists(profile / "library" / "ra-vo.sqlite"));
    EXPECT_FALSE(fs::exists(home / "legacy-profile"));
    EXPECT_FALSE(fs::exists(library));
    EXPECT_EQ(read_json(home / "legacy-migration.json").value("complete", true), false);
}

}  // namespace
}  // namespace veldra
