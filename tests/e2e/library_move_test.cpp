// Start-up moves an older version's profile into place and rebases the
// stored paths of a library that moved.
#include <gtest/gtest.h>

#include "backend/store/library.hpp"
#include "e2e/harness/backend_process.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;

// Creates the library folder and saves one track into a fresh store there. Because this is a void
// helper, a failing ASSERT only returns from it; the calling test is still marked failed but goes
// on to its own checks.
void make_library(const fs::path& library, const Json& track) {
    fs::create_directories(library);
    auto db = open_library_store(library);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(save_track(*db, track));
}

// Reopens the store the backend left behind and reads one track back. It records a failure and
// returns a null Json when the track is absent, so the caller's comparisons fail rather than pass
// on stale data.
Json stored_track(const fs::path& library, const std::string& id) {
    auto db = open_library_store(library);
    EXPECT_TRUE(db);
    auto track = get_track(*db, id);
    EXPECT_TRUE(track && *track);
    return track && *track ? **track : Json();
}

// Runs one whole start-up: waits for the backend's "ready" message, asks it to shut down and
// expects exit code 0. Only then is what the test reads from disk final.
void run_until_ready(const AppFolder& app, const EnvChanges& env) {
    auto backend = BackendProcess::start_backend(app, env);
    ASSERT_TRUE(backend.wait_rpc("ready")) << backend.stderr_text();
    backend.shutdown();
    EXPECT_EQ(backend.wait_exit(), 0);
}

TEST(LibraryMove, LegacyProfileMovesIntoTheDefaultDataHome) {
    AppFolder app;
    TempDir legacy_parent;
    const auto legacy = legacy_parent / "Ra Vo";
    // The media path is stored absolute under the legacy folder. After the move it must point
    // under the new library instead.
    make_library(legacy / "library", Json{{"id", "t1"}, {"media", (legacy / "library" / "uploads" / "a.mp3").string()}});

    auto env = shell_environment(app, "");
    // VELDRA_HOME is unset so the data home stays at its default, the case in which the legacy
    // profile is moved. The next test sets a home and expects no move.
    env["VELDRA_HOME"] = std::nullopt;
    env["VELDRA_LEGACY_PROFILE"] = legacy.string();
    run_until_ready(app, env);

    const auto home = app.root() / "data";
    const auto library = home / "library";
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(stored_track(library, "t1")["media"], (library / "uploads" / "a.mp3").string());
    // The marker records that the move finished. The chosen-home test expects no such file.
    auto marker = parse_json(read_file(home / "legacy-migration.json"));
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)["complete"], true);
    // The library records its current root in canonical JSON. The rebasing test below plants an
    // older root in this file to make start-up treat the library as moved.
    EXPECT_EQ(read_file(library / "library-root.json"), canonical_json(Json{{"root", library.string()}}));
}

TEST(LibraryMove, ChosenDataHomeLeavesTheLegacyProfileAlone) {
    AppFolder app;
    TempDir scratch;
    const auto legacy = scratch / "Ra Vo";
    make_library(legacy / "library", Json{{"id", "t1"}});

    auto env = shell_environment(app, scratch / "home");
    env["VELDRA_LEGACY_PROFILE"] = legacy.string();
    run_until_ready(app, env);

    // The legacy store is still in place and untouched.
    EXPECT_TRUE(fs::exists(legacy / "library" / "ra-vo.sqlite"));
    EXPECT_FALSE(fs::exists(scratch / "home" / "legacy-migration.json"));
}

TEST(LibraryMove, MovedLibraryGetsItsPathsRebased) {
    AppFolder app;
    TempDir scratch;
    const auto library = scratch / "home" / "library";
    make_library(library, Json{{"id", "t1"},
                               {"media", "/old/library/uploads/a.mp3"},
                               {"reference", {{"audio", "/elsewhere/b.wav"}}}});
    // An old root makes start-up see the library as moved. Stored paths under /old/library are
    // rewritten to the library's real folder, while the reference path outside that root is left
    // as it was.
    write_file(library / "library-root.json", R"({"root":"/old/library"})");

    run_until_ready(app, shell_environment(app, scratch / "home"));

    auto track = stored_track(library, "t1");
    EXPECT_EQ(track["media"], (library / "uploads" / "a.mp3").string());
    EXPECT_EQ(track["reference"]["audio"], "/elsewhere/b.wav");
}

}  // namespace
}  // namespace veldra::test
