// The backend started as the desktop shell starts it: the bridge lines it
// writes, how it stops, and every start-up failure it reports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>

#include <sqlite3.h>

#include "backend/store/database.hpp"
#include "backend/store/library.hpp"
#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"
#include "support/earlier_library.hpp"
#include "support/read_only_file.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;

std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

bool can_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string pragma_text(Database& db, const char* sql) {
    std::string out;
    auto ok = db.query(sql, {}, [&](const SqlRow& row) -> Status {
        out = row.text(0);
        return {};
    });
    EXPECT_TRUE(ok) << ok.error().message;
    return out;
}

TEST(BackendStart, AnnouncesReadyAndLanguageAndPreparesTheLibrary) {
    AppFolder app;
    TempDir home;
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));

    auto ready = backend.wait_rpc("ready");
    ASSERT_TRUE(ready) << backend.stderr_text();
    EXPECT_TRUE(std::regex_match(ready->at("engineKey").get<std::string>(), std::regex("[0-9a-f]{64}")));
    const auto url = ready->at("url").get<std::string>();
    EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:[1-9][0-9]*")));
    EXPECT_EQ(ready->size(), 3u);
    EXPECT_TRUE(can_connect(port_of(url)));

    auto language = backend.wait_rpc("language");
    ASSERT_TRUE(language);
    EXPECT_EQ(canonical_json(*language), R"({"language":"vi","type":"language"})");
    for (const auto& line : backend.stdout_lines()) {
        EXPECT_TRUE(line == "VELDRA_RPC:" + canonical_json(*ready) || line == "VELDRA_RPC:" + canonical_json(*language))
            << line;
    }

    backend.shutdown();
    EXPECT_EQ(backend.wait_exit(), 0);

    auto db = Database::open(home.path() / "library" / "ra-vo.sqlite", 5000);
    ASSERT_TRUE(db);
    EXPECT_EQ(pragma_text(*db, "PRAGMA user_version"), "1");
    EXPECT_EQ(pragma_text(*db, "PRAGMA journal_mode"), "wal");
}

TEST(BackendStart, EngineKeyIsNewAtEveryStart) {
    AppFolder app;
    TempDir home;
    std::set<std::string> keys;
    for (int i = 0; i < 2; ++i) {
        auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
        auto ready = backend.wait_rpc("ready");
        ASSERT_TRUE(ready) << backend.stderr_text();
        keys.insert(ready->at("engineKey").get<std::string>());
        backend.close_stdin();
        EXPECT_EQ(backend.wait_exit(), 0);
    }
    EXPECT_EQ(keys.size(), 2u);
}

TEST(BackendStart, AnnouncesTheStoredLanguage) {
    AppFolder app;
    TempDir home;
    fs::create_directories(home / "library");
    {
        auto db = open_library_store(home / "library");
        ASSERT_TRUE(db);
        ASSERT_TRUE(save_settings(*db, Json{{"uiLanguage", "en"}}));
    }
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    auto language = backend.wait_rpc("language");
    ASSERT_TRUE(language) << backend.stderr_text();
    EXPECT_EQ(language->at("language"), "en");
    backend.shutdown();
    EXPECT_EQ(backend.wait_exit(), 0);
}

TEST(BackendStart, StoredSettingsThatAreNotJsonStopTheStart) {
    AppFolder app;
    TempDir home;
    fs::create_directories(home / "library");
    {
        auto db = open_library_store(home / "library");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("INSERT INTO settings(id,payload) VALUES(1,?)", {std::string_view("{oops")}));
    }
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    ASSERT_EQ(backend.wait_exit(), 1);
    EXPECT_TRUE(backend.stderr_text().starts_with("Native backend: parse error at line 1, column 2")) << backend.stderr_text();
}

struct StopCase {
    const char* name;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
    const char* input;  // nullptr: close standard input
};

class BackendStop : public ::testing::TestWithParam<StopCase> {};

// Within the time the desktop shell gives its backend before it kills it;
// the orderly end waits on the disk, so no tighter bound holds everywhere.
TEST_P(BackendStop, EndsBeforeTheShellWouldKillItWithExitCodeZero) {
    AppFolder app;
    TempDir home;
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    auto ready = backend.wait_rpc("ready");
    ASSERT_TRUE(ready) << backend.stderr_text();
    const auto port = port_of(ready->at("url").get<std::string>());

    if (GetParam().input) backend.write_stdin(GetParam().input);
    else backend.close_stdin();
    EXPECT_EQ(backend.wait_exit(std::chrono::seconds(4)), 0) << backend.stderr_text();
    EXPECT_FALSE(can_connect(port));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BackendStop,
    ::testing::Values(StopCase{"ShutdownLine", "{\"type\":\"shutdown\"}\n"},
                      StopCase{"ShutdownLineWithCarriageReturn", "{\"type\":\"shutdown\"}\r\n"},
                      StopCase{"ShutdownAfterNoise", "hello\n[1,2]\n{\"type\":\"nope\"}\n{\"type\":\"shutdown\"}\n"},
                      StopCase{"LineThatIsNotUtf8", "\xff\xfe\n"},
                      StopCase{"EndOfInput", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackendStop, IgnoresUnknownLinesAndKeepsServing) {
    AppFolder app;
    TempDir home;
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    auto ready = backend.wait_rpc("ready");
    ASSERT_TRUE(ready);
    backend.write_stdin("not json\n{\"type\":\"update-error\"}\n{\"type\":\"SHUTDOWN\"}\n");
    EXPECT_FALSE(backend.wait_exit(std::chrono::milliseconds(500)));
    EXPECT_TRUE(can_connect(port_of(ready->at("url").get<std::string>())));
    backend.shutdown();
    EXPECT_EQ(backend.wait_exit(), 0);
}

// A failed start writes exactly one line to each stream and exits with 1.
void expect_fatal(BackendProcess& backend, const std::string& message) {
    ASSERT_EQ(backend.wait_exit(), 1);
    EXPECT_EQ(backend.stderr_text(), "Native backend: " + message + "\n");
    EXPECT_EQ(backend.remaining_stdout(), "VELDRA_RPC:" + canonical_json(Json{{"message", message}, {"type", "fatal"}}) + "\n");
}

struct FailureCase {
    const char* name;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
    EnvChanges env;
    std::string message;
};

class BackendFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BackendFailure, ReportsTheMessage) {
    AppFolder app;
    TempDir home;
    auto env = shell_environment(app, home.path());
    for (const auto& [name, value] : GetParam().env) env[name] = value;
    auto backend = BackendProcess::start_backend(app, env);
    expect_fatal(backend, GetParam().message);
    EXPECT_FALSE(fs::exists(home.path() / "library"));
}

const std::string kStaleCopy = "App cũ đang mở. Hãy thoát bản cũ từ khay hệ thống rồi mở lại.";

INSTANTIATE_TEST_SUITE_P(
    Environment, BackendFailure,
    ::testing::Values(
        FailureCase{"EmptyPort", {{"RAVO_PORT", ""}}, "cannot parse integer from empty string"},
        FailureCase{"NegativePort", {{"RAVO_PORT", "-1"}}, "invalid digit found in string"},
        FailureCase{"PortTooLarge", {{"RAVO_PORT", "65536"}}, "number too large to fit in target type"},
        FailureCase{"LonePlus", {{"RAVO_PORT", "+"}}, "invalid digit found in string"},
        FailureCase{"BridgeMissing", {{"VELDRA_NATIVE_BRIDGE", std::nullopt}}, "Mở app bằng file EXE."},
        FailureCase{"BridgeUpperCase", {{"VELDRA_NATIVE_BRIDGE", "STDIO"}}, "Mở app bằng file EXE."},
        FailureCase{"AppRootMissing", {{"VELDRA_APP_ROOT", std::nullopt}}, "environment variable not found"},
        FailureCase{"AppHashMissing", {{"VELDRA_APP_HASH", std::nullopt}}, "environment variable not found"},
        FailureCase{"AppRootNotUnicode",
                    {{"VELDRA_APP_ROOT", "/tmp/\xff"}},
                    "environment variable was not valid unicode: \"/tmp/\\xFF\""},
        FailureCase{"AppRootElsewhere", {{"VELDRA_APP_ROOT", "/tmp"}}, "Thư mục ứng dụng không hợp lệ."},
        FailureCase{"AppRootMissingFolder",
                    {{"VELDRA_APP_ROOT", "/nonexistent-veldra-folder"}},
                    "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackendFailure, AppHashInUpperCase) {
    AppFolder app;
    TempDir home;
    auto env = shell_environment(app, home.path());
    std::string hash = app.app_hash();
    for (auto& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env["VELDRA_APP_HASH"] = hash;
    auto backend = BackendProcess::start_backend(app, env);
    expect_fatal(backend, "Bộ cài đã thay đổi. Giải nén lại gói phát hành.");
}

TEST(BackendFailure, ChangedShippedFile) {
    AppFolder app;
    TempDir home;
    auto env = shell_environment(app, home.path());
    write_file(app.root() / "resources" / "brand.json", "{}");
    auto backend = BackendProcess::start_backend(app, env);
    expect_fatal(backend, "File ứng dụng đã thay đổi: resources/brand.json. Giải nén lại gói phát hành.");
}

TEST(BackendFailure, PortInUseCreatesNoDataFolder) {
    AppFolder app;
    TempDir scratch;
    auto first = BackendProcess::start_backend(app, shell_environment(app, scratch / "first"));
    auto ready = first.wait_rpc("ready");
    ASSERT_TRUE(ready) << first.stderr_text();
    const auto port = std::to_string(port_of(ready->at("url").get<std::string>()));

    auto env = shell_environment(app, scratch / "second");
    env["RAVO_PORT"] = port;
    auto second = BackendProcess::start_backend(app, env);
    expect_fatal(second, kStaleCopy);
    EXPECT_FALSE(fs::exists(scratch / "second"));

    first.shutdown();
    EXPECT_EQ(first.wait_exit(), 0);
}

// Records read by name at start-up, found as FIFOs, are never waited on: an
// unreadable delivery record ends the start, an unreadable last update
// result counts as none.
TEST(BackendFailure, ADeliveryRecordThatIsAFifoEndsTheStart) {
    AppFolder app;
    TempDir home;
    ASSERT_EQ(::mkfifo((app.root() / "resources" / "runtime" / "ai-delivery.json").c_str(), 0600), 0);
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    expect_fatal(backend, "Invalid argument");
}

TEST(BackendStart, ALastUpdateResultThatIsAFifoCountsAsNone) {
    AppFolder app;
    TempDir home;
    fs::create_directories(home.path() / "updates");
    ASSERT_EQ(::mkfifo((home.path() / "updates" / "last-result.json").c_str(), 0600), 0);
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    ASSERT_TRUE(backend.wait_rpc("ready")) << backend.stderr_text();
    backend.shutdown();
    EXPECT_EQ(backend.wait_exit(), 0);
}

TEST(BackendFailure, UnreadableLibraryReportsTheDatabaseError) {
    AppFolder app;
    TempDir home;
    // A folder where the database file should be.
    fs::create_directories(home.path() / "library" / "ra-vo.sqlite");
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    ASSERT_EQ(backend.wait_exit(), 1);
    EXPECT_TRUE(backend.stderr_text().starts_with("Native backend: ")) << backend.stderr_text();
    EXPECT_TRUE(backend.remaining_stdout().starts_with("VELDRA_RPC:{\"message\":"));
}

// A library whose tracks are all read as the parser reads them, however
// they were written (some by the program, some from outside): any text the
// parser refuses stops the start with the parser's message, before the
// backend says it is ready, busy track or not.
TEST(BackendFailure, ATrackTextTheParserRefusesStopsTheStart) {
    struct Case {
        const char* name;
        const char* update;  // applied to the stored tracks
        bool starts;
        const char* message;  // when it stops; nullptr: the parser's own for the first refused text
    };
    const Case cases[] = {
        {"overflowing number", R"(UPDATE tracks SET payload=replace(payload,'"duration":0','"duration":1e400'))",
         false, "number overflow parsing '1e400'"},
        {"negative overflow", R"(UPDATE tracks SET payload=replace(payload,'"duration":0','"duration":-1e400'))",
         false, "number overflow parsing '-1e400'"},
        {"not UTF-8 in an idle track",
         "UPDATE tracks SET payload=replace(payload,'Bài',CAST(X'42FF69' AS TEXT)) WHERE id='idle'", false, nullptr},
        {"lone surrogate in a busy track",
         R"(UPDATE tracks SET payload=replace(payload,'Bài','\ud800') WHERE id='busy')", false, nullptr},
        {"underflowing number", R"(UPDATE tracks SET payload=replace(payload,'"duration":0','"duration":1e-400'))",
         true, nullptr},
        {"spelled otherwise",
         R"(UPDATE tracks SET payload=replace(replace(payload,',',' , '),'"duration":0','"duration":18446744073709551616'))",
         true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFolder app;
        TempDir home;
        fs::create_directories(home / "library");
        std::string refused;
        {
            auto db = open_library_store(home / "library");
            ASSERT_TRUE(db);
            for (const char* id : {"a", "idle", "busy", "z"}) {
                Json track{{"id", id}, {"title", std::string("Bài ") + id}, {"duration", 0},
                           {"status", std::string_view(id) == "busy" ? "aligning" : "ready"}};
                ASSERT_TRUE(save_track(*db, track));
            }
            ASSERT_TRUE(db->execute(c.update, {}));
            // Where the test's own words name no message, it is the parser's.
            ASSERT_TRUE(db->query("SELECT payload FROM tracks ORDER BY position", {}, [&](const SqlRow& row) -> Status {
                auto parsed = parse_json(row.text_view(0));
                if (!parsed && refused.empty()) refused = parsed.error().message;
                return {};
            }));
        }
        auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
        if (!c.starts) {
            ASSERT_FALSE(refused.empty());
            expect_fatal(backend, c.message ? c.message : refused);
            continue;
        }
        EXPECT_TRUE(refused.empty()) << refused;
        auto ready = backend.wait_rpc("ready");
        ASSERT_TRUE(ready) << backend.stderr_text();
        const auto state = api_get(port_of(ready->at("url").get<std::string>()), "/api/state");
        EXPECT_EQ(state.status, 200) << state.body;
        EXPECT_EQ(state.json()["tracks"].size(), 4u);
        backend.shutdown();
        EXPECT_EQ(backend.wait_exit(), 0);
    }
}

// Tracks of about 16 KB each, enough of them that the start shares the
// reading of their texts out among several readers; their library places
// are the reverse of their rows. Track n's "duration" is `durations(n)`.
void fill_library(Database& db, int count, const std::function<double(int)>& durations) {
    ASSERT_TRUE(db.exec_batch("BEGIN"));
    for (int n = 0; n < count; ++n) {
        const Json track{{"duration", durations(n)},
                         {"id", "t" + std::to_string(n)},
                         {"lyrics", std::string(15000, 'x')},
                         {"status", "ready"},
                         {"title", "Bài " + std::to_string(n)}};
        ASSERT_TRUE(db.execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)",
                               {track["id"].get_ref<const std::string&>(), canonical_json(track),
                                std::int64_t{count - n}}));
    }
    ASSERT_TRUE(db.exec_batch("COMMIT"));
}

std::vector<std::string> schema_names(Database& db) {
    std::vector<std::string> names;
    EXPECT_TRUE(db.query("SELECT type||' '||name FROM sqlite_master ORDER BY 1", {}, [&](const SqlRow& row) -> Status {
        names.push_back(row.text(0));
        return {};
    }));
    return names;
}

// A library stored as UTF-16 (made so, then filled as a dump is loaded)
// starts again after the program has written a track into it: its texts are
// read as the UTF-8 text SQLite gives, not as the file's bytes.
TEST(BackendStart, AUtf16LibraryTheProgramWroteToStartsAgain) {
    AppFolder app;
    TempDir home;
    fs::create_directories(home / "library");
    {
        auto made = Database::open(home / "library" / kLibraryDatabaseName, 5000);
        ASSERT_TRUE(made);
        ASSERT_TRUE(made->exec_batch(
            "PRAGMA encoding='UTF-16le'; "
            "CREATE TABLE tracks(id TEXT PRIMARY KEY,payload TEXT NOT NULL,position INTEGER NOT NULL);"));
        auto db = open_library_store(home / "library");
        ASSERT_TRUE(db);
        fill_library(*db, 200, [](int) { return 241.5; });
        EXPECT_EQ(pragma_text(*db, "PRAGMA encoding"), "UTF-16le");
    }
    for (const char* title : {"Tên mới", "Tên mới nữa"}) {
        SCOPED_TRACE(title);
        auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
        auto ready = backend.wait_rpc("ready");
        ASSERT_TRUE(ready) << backend.stderr_text();
        const auto port = port_of(ready->at("url").get<std::string>());
        const auto state = api_get(port, "/api/state");
        ASSERT_EQ(state.status, 200) << state.body;
        EXPECT_EQ(state.json()["tracks"].size(), 200u);
        ASSERT_EQ(api_post(port, "/api/tracks/t7/metadata", {{"title", title}, {"artist", "Ai đó"}}).status, 200);
        backend.shutdown();
        EXPECT_EQ(backend.wait_exit(), 0);
    }
    auto db = open_library_store(home / "library");
    ASSERT_TRUE(db);
    EXPECT_EQ(pragma_text(*db, "PRAGMA encoding"), "UTF-16le");
    auto track = get_track(*db, "t7");
    ASSERT_TRUE(track && *track);
    EXPECT_EQ((**track)["title"], "Tên mới nữa");
}

// A refused text written past the notes an earlier version kept (its
// triggers switched off) stops the start with the parser's message. That
// start, and every later one, leaves no notes and no trigger behind.
TEST(BackendFailure, ARefusedTextWrittenWithTriggersOffStopsTheStart) {
    AppFolder app;
    TempDir home;
    fs::create_directories(home / "library");
    const std::string refused = "{\"id\":\"t3\",\"title\":\"B\xC3\"}";
    {
        auto db = open_library_store(home / "library");
        ASSERT_TRUE(db);
        fill_library(*db, 200, [](int) { return 241.5; });
        // The notes as the earlier version made them, all read.
        ASSERT_TRUE(db->exec_batch(kEarlierTrackTextNotes));
        int enabled = -1;
        ASSERT_EQ(sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &enabled), SQLITE_OK);
        ASSERT_EQ(enabled, 0);
        ASSERT_TRUE(db->execute("UPDATE tracks SET payload=?1 WHERE id='t3'", {refused}));
        EXPECT_EQ(pragma_text(*db, "SELECT count(*) FROM track_text_notes"), "0");
    }
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    expect_fatal(backend, parse_json(refused).error().message);

    {
        auto db = Database::open(home / "library" / kLibraryDatabaseName, 5000);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("UPDATE tracks SET payload=?1 WHERE id='t3'", {std::string_view(R"({"id":"t3"})")}));
    }
    auto again = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    auto ready = again.wait_rpc("ready");
    ASSERT_TRUE(ready) << again.stderr_text();
    EXPECT_EQ(api_get(port_of(ready->at("url").get<std::string>()), "/api/state").status, 200);
    again.shutdown();
    EXPECT_EQ(again.wait_exit(), 0);

    auto db = Database::open(home / "library" / kLibraryDatabaseName, 5000);
    ASSERT_TRUE(db);
    for (const auto& name : schema_names(*db)) {
        EXPECT_FALSE(name.starts_with("trigger ")) << name;
        EXPECT_EQ(name.find("track_text_notes"), std::string::npos) << name;
    }
}

// Texts changed in the file itself, byte for byte and each to one of the
// same length, so that the file stays a sound database: the start stops
// with the parser's message for the first changed track in library order.
TEST(BackendFailure, ARefusedTextMadeByAByteChangeInTheFileStopsTheStart) {
    AppFolder app;
    TempDir home;
    fs::create_directories(home / "library");
    const auto file = home / "library" / kLibraryDatabaseName;
    {
        auto db = open_library_store(home / "library");
        ASSERT_TRUE(db);
        // Track 40 comes first in the file, track 160 first in library order.
        fill_library(*db, 200, [](int n) { return n == 40 ? 245.5 : n == 160 ? 246.5 : 241.5; });
    }
    // The last connection closed has folded the log into the file.
    ASSERT_FALSE(fs::exists(home / "library" / "ra-vo.sqlite-wal"));
    std::string bytes = read_file(file);
    const auto size = bytes.size();
    for (const auto& [from, to] : {std::pair{R"("duration":245.5)", R"("duration":1e400)"},
                                   std::pair{R"("duration":246.5)", R"("duration":1e999)"}}) {
        const auto at = bytes.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        ASSERT_EQ(bytes.find(from, at + 1), std::string::npos) << from;
        bytes.replace(at, std::string_view(from).size(), to);
    }
    ASSERT_EQ(bytes.size(), size);
    write_file(file, bytes);

    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    expect_fatal(backend, "number overflow parsing '1e999'");
    auto db = Database::open(file, 5000);
    ASSERT_TRUE(db);
    EXPECT_EQ(pragma_text(*db, "PRAGMA quick_check"), "ok");
    EXPECT_EQ(pragma_text(*db, "SELECT json_extract(payload,'$.duration') FROM tracks WHERE id='t40'"), "Inf");
}

// Every file of a folder and its bytes.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        out[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? read_file(entry.path()) : "";
    }
    return out;
}

// Seconds a start takes to end, by fatal error or at "ready".
double seconds_to_end(BackendProcess& backend, bool ready) {
    const auto started = std::chrono::steady_clock::now();
    if (ready) {
        EXPECT_TRUE(backend.wait_rpc("ready", 30s)) << backend.stderr_text();
        backend.shutdown();
    }
    EXPECT_TRUE(backend.wait_exit(30s));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// A library another program holds the write lock of, with a few tracks.
struct LockedLibrary {
    explicit LockedLibrary(const fs::path& home) {
        fs::create_directories(home / "library");
        auto db = open_library_store(home / "library");
        EXPECT_TRUE(db);
        for (const char* id : {"a", "b"}) EXPECT_TRUE(save_track(*db, Json{{"id", id}, {"title", id}}));
        lock = std::move(*db);
    }
    void take() { ASSERT_TRUE(lock.exec_batch("BEGIN IMMEDIATE")); }
    void let_go() { ASSERT_TRUE(lock.exec_batch("ROLLBACK")); }
    Database lock;
};

// A start that fails before it binds its port, or at the bind, leaves the
// library folder as it was, byte for byte, and does not wait for a library
// another program holds locked (a wait for it takes 5 s): it ends about as
// soon as it does with the lock free.
TEST(BackendFailure, AStartThatFailsUpToTheBindLeavesTheLibraryAlone) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    const FailureCase cases[] = {
        {"bridge", {{"VELDRA_NATIVE_BRIDGE", "pipe"}}, "Mở app bằng file EXE."},
        {"port in use", {{"RAVO_PORT", std::to_string(ntohs(addr.sin_port))}}, kStaleCopy},
    };
    AppFolder app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        LockedLibrary library(home.path());
        auto env = shell_environment(app, home.path());
        for (const auto& [name, value] : c.env) env[name] = value;
        double free_seconds = 0;
        for (const bool locked : {false, true}) {
            if (locked) library.take();
            const auto before = folder_bytes(home.path());
            auto backend = BackendProcess::start_backend(app, env);
            const double seconds = seconds_to_end(backend, false);
            expect_fatal(backend, c.message);
            EXPECT_TRUE(folder_bytes(home.path()) == before);
            if (locked) {
                EXPECT_LT(seconds, free_seconds + 3) << free_seconds;
                library.let_go();
            }
            free_seconds = seconds;
        }
    }
    ::close(taken);
}

// A library another program holds locked fails the start with SQLite's
// words after one wait of the 5 s busy timeout, not two.
TEST(BackendFailure, ALockedLibraryFailsAfterOneBusyWait) {
    AppFolder app;
    TempDir home;
    LockedLibrary library(home.path());
    auto ready = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    const double ready_seconds = seconds_to_end(ready, true);
    library.take();
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    const double seconds = seconds_to_end(backend, false);
    expect_fatal(backend, "database is locked");
    EXPECT_GE(seconds, 5.0);
    EXPECT_LT(seconds, ready_seconds + 9) << ready_seconds;
}

// A library file the program cannot write, as one start with sudo leaves
// it, is refused at start with SQLite's words rather than at every save.
TEST(BackendFailure, ALibraryFileTheProgramCannotWriteIsRefused) {
    AppFolder app;
    TempDir home;
    fs::create_directories(home / "library");
    {
        auto db = open_library_store(home / "library");
        ASSERT_TRUE(db);
        ASSERT_TRUE(save_track(*db, Json{{"id", "a"}}));
    }
    ReadOnlyFile read_only(home / "library" / kLibraryDatabaseName);
    if (!read_only.made()) GTEST_SKIP() << "this file system cannot make a file read-only for root";
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    expect_fatal(backend, "attempt to write a readonly database");
}

}  // namespace
}  // namespace veldra::test
