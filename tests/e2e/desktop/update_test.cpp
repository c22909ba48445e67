// The whole update as a user meets it in the desktop program: the installed
// program finds a newer release on its release host, downloads it, quits,
// and either the new version runs from the same folder or, when the new
// version cannot start, the old one is back and says why.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "backend/updates/release_fixture.hpp"
#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "e2e/desktop/desktop_fixture.hpp"
#include "support/artifact_server.hpp"
#include "support/pack_zip.hpp"
#include "support/update_package.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;

// The old program ends within a second of the helper being ready; a failing
// test should not wait the full minute and a half for it.
constexpr const char* kTimes = "30000,45000,100,100";

// Large files at once: the program and its module are over 100 MB in a test build.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data(fs::file_size(path), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(in) << path;
    return data;
}

// This build's application folder as release 0.8.0: every file its manifest
// names, with the program and its module from the build's second program,
// the same code linked with version 0.8.0, so that it states that version.
UpdatePackage this_program_as_0_8_0() {
    const fs::path app = VELDRA_APP_DIR;
    const std::map<std::string, fs::path> next_version{{"VELDARIS", VELDRA_NEXT_PROGRAM},
                                                       {"lib/veldaris-desktop.so", VELDRA_NEXT_DESKTOP_MODULE}};
    const auto manifest = parse_json(read_file(app / kManifestPath));
    UpdatePackage package;
    package.files.clear();
    for (const auto& entry : (*manifest)["files"]) {
        const std::string path = entry["path"];
        const auto next = next_version.find(path);
        PackageFile file{path, read_whole(next == next_version.end() ? app / path : next->second)};
        if (next != next_version.end()) file.mode = 0755;
        package.files.push_back(std::move(file));
    }
    EXPECT_EQ(std::ranges::count_if(package.files, [&](const PackageFile& f) { return next_version.contains(f.path); }),
              2);
    return package;
}

// A release 0.8.0 whose program ends at once, however it is started: a
// complete, signed package of a build that cannot run.
UpdatePackage broken_0_8_0() {
    UpdatePackage package = this_program_as_0_8_0();
    for (auto& file : package.files) {
        if (file.path == "VELDARIS") file.data = "#!/bin/sh\nexit 1\n";
    }
    return package;
}

// The test build's release host serving `package` as the newest release.
struct ReleaseHost {
    explicit ReleaseHost(UpdatePackage& package) : key(fs::path(VELDRA_E2E_RELEASE_KEY)) {
        // Generated once: the files are large.
        package.manifest_text = package.manifest();
        std::vector<Member> members;
        for (auto& f : package.all_files()) {
            auto member = unix_file(f.path, std::move(f.data), S_IFREG | f.mode);
            member.stored = true;
            members.push_back(std::move(member));
        }
        write_zip(scratch / "package.zip", members);
        members.clear();
        std::string zip = read_whole(scratch / "package.zip");
        fields = package.release();
        fields["sha256"] = sha256_hex(zip);
        fields["bytes"] = zip.size();
        // Bound last, so the fixed port is held no longer than needed.
        server.emplace(VELDRA_E2E_RELEASE_PORT);
        fields["url"] = server->url(kPackagePath);
        server->put(kPackagePath, std::move(zip));
        server->put(kFeed, canonical_json(signed_record(key, fields)));
    }

    TempDir scratch;
    SigningKey key;
    Json fields;
    std::optional<ArtifactServer> server;
};

// Every process started from the test's folders, detached ones included (the
// update helper and the programs it starts), ended when the test ends.
struct ProcessesUnder {
    std::vector<fs::path> roots;

    std::vector<int> find() const {
        std::vector<int> out;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const int pid = std::stoi(name);
            if (pid == ::getpid() || process_gone(pid)) continue;
            std::error_code ec;
            std::vector<std::string> seen{fs::read_symlink(entry.path() / "exe", ec).string()};
            std::ifstream cmdline(entry.path() / "cmdline");
            for (std::string arg; std::getline(cmdline, arg, '\0');) seen.push_back(arg);
            const bool ours = std::ranges::any_of(seen, [&](const std::string& s) {
                return std::ranges::any_of(roots, [&](const fs::path& root) {
                    return s.starts_with(root.string() + "/");
                });
            });
            if (ours) out.push_back(pid);
        }
        return out;
    }

    ~ProcessesUnder() {
        // A helper still at work may start another program: keep going until
        // nothing of ours is left.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (int quiet = 0; quiet < 3 && std::chrono::steady_clock::now() < deadline;) {
            const auto pids = find();
            for (int pid : pids) ::kill(pid, SIGKILL);
            quiet = pids.empty() ? quiet + 1 : 0;
            std::this_thread::sleep_for(100ms);
        }
        const auto left = find();
        EXPECT_TRUE(left.empty()) << left.size() << " processes left running";
    }
};

// Every entry of an installation with its type, mode and content digest.
std::map<std::string, std::string> installed_files(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto relative = fs::relative(entry.path(), root).string();
        const auto mode = std::to_string(static_cast<unsigned>(entry.symlink_status().permissions()));
        if (entry.is_directory()) {
            out[relative] = "folder " + mode;
        } else {
            auto digest = file_sha256_hex(entry.path());
            out[relative] = "file " + mode + " " + (digest ? *digest : "unreadable");
        }
    }
    return out;
}

// The update status once it is one of `ends`, or the last one seen.
Json updates_until(std::uint16_t port, std::initializer_list<std::string_view> ends,
                   std::chrono::milliseconds limit = 60s) {
    Json status;
    eventually(
        [&] {
            status = api_get(port, "/api/updates").json();
            return std::ranges::find(ends, status.value("status", "")) != ends.end();
        },
        limit);
    return status;
}

// The update status of whichever program answers on `port` once `done` holds for it.
std::optional<Json> answer_when(std::uint16_t port, const std::function<bool(const Json&)>& done,
                                std::chrono::milliseconds limit) {
    std::optional<Json> found;
    eventually(
        [&] {
            try {
                auto reply = http_request(port, "GET", "/api/updates");
                if (reply.status != 200 || !done(reply.json())) return false;
                found = reply.json();
                return true;
            } catch (const std::exception&) {
                return false;  // between programs
            }
        },
        limit);
    return found;
}

// Through the running program's interface: finds release 0.8.0, installs it
// and waits for the old program to hand over and end.
void install_from_the_interface(Desktop& desktop, ReleaseHost& host) {
    ASSERT_EQ(api_post(desktop.port, "/api/updates/check").status, 200);
    const Json found = updates_until(desktop.port, {"available", "current", "check-error"}, 30s);
    ASSERT_EQ(found.value("status", ""), "available") << found.dump();
    EXPECT_EQ(found["release"]["version"], "0.8.0");
    const auto started = api_post(desktop.port, "/api/updates/install");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(desktop.shell->wait_exit(120s), 0) << desktop.shell->stderr_text();
    // Downloaded and handed over: the release host is no longer needed.
    host.server.reset();
}

std::string updates_log(const Desktop& desktop) {
    std::string out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(desktop.home.path() / "updates", ec)) {
        if (entry.path().filename() == "helper.log") out += read_file(entry.path());
    }
    return out;
}

struct Database {
    explicit Database(const fs::path& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
    }
    ~Database() { sqlite3_close(db); }
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (statement && sqlite3_step(statement) == SQLITE_ROW) {
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
        return out;
    }
    sqlite3* db = nullptr;
};

TEST(DesktopProgram, AnUpdateInstalledFromTheInterfaceRunsTheNewVersionFromTheSameFolder) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    UpdatePackage package = this_program_as_0_8_0();
    Desktop desktop;
    ProcessesUnder ours{{desktop.app.root().parent_path(), desktop.home.path()}};
    desktop.start({}, {{"VELDRA_TEST_UPDATE_TIMES", kTimes}});
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    const std::string media = upload_media(desktop.port, "Song.MP3", "ID3 not really audio");
    const auto created = api_post(desktop.port, "/api/tracks",
                                  {{"lrc", "[00:01.20]Dòng một\n"}, {"mediaId", media}, {"title", "Trước"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string track = created.json()["id"];

    ReleaseHost host(package);
    ASSERT_NO_FATAL_FAILURE(install_from_the_interface(desktop, host));

    const auto result = desktop.home.path() / "updates" / "last-result.json";
    ASSERT_TRUE(eventually([&] { return fs::exists(result); }, 60s)) << updates_log(desktop);
    EXPECT_TRUE(json_equal(*parse_json(read_file(result)), Json{{"status", "updated"}, {"version", "0.8.0"}}))
        << read_file(result) << updates_log(desktop);
    const auto running =
        answer_when(desktop.port, [](const Json& s) { return s.value("currentVersion", "") == "0.8.0"; }, 60s);
    ASSERT_TRUE(running) << updates_log(desktop);
    EXPECT_EQ(backends_of(desktop.app.executable()).size(), 1u);
    EXPECT_EQ((*parse_json(read_file(desktop.app.root() / kManifestPath)))["version"], "0.8.0");
    EXPECT_EQ(read_file(desktop.app.root() / kManifestPath), package.manifest());

    const auto state = api_get(desktop.port, "/api/state").json();
    EXPECT_TRUE(std::ranges::any_of(state["tracks"], [&](const Json& t) { return t["id"] == track; })) << state.dump();
    Database library(desktop.home.path() / "library" / "ra-vo.sqlite");
    EXPECT_EQ(library.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(library.column("SELECT id FROM tracks"), std::vector<std::string>{track});
}

TEST(DesktopProgram, AnUpdateWhoseProgramCannotStartLeavesTheOldVersionRunning) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    UpdatePackage package = broken_0_8_0();
    Desktop desktop;
    ProcessesUnder ours{{desktop.app.root().parent_path(), desktop.home.path()}};
    const auto before = installed_files(desktop.app.root());
    desktop.start({}, {{"VELDRA_TEST_UPDATE_TIMES", kTimes}});
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());

    ReleaseHost host(package);
    ASSERT_NO_FATAL_FAILURE(install_from_the_interface(desktop, host));

    const auto relaunched = answer_when(
        desktop.port, [](const Json& s) { return !s.value("lastResult", Json()).is_null(); }, 60s);
    ASSERT_TRUE(relaunched) << updates_log(desktop);
    EXPECT_EQ((*relaunched)["currentVersion"], "0.7.0");
    EXPECT_TRUE(json_equal((*relaunched)["lastResult"], Json{{"error", "Bản mới không khởi động được."},
                                                             {"rollbackError", nullptr},
                                                             {"status", "rolled-back"}}))
        << relaunched->dump();
    EXPECT_EQ(backends_of(desktop.app.executable()).size(), 1u);
    EXPECT_EQ(installed_files(desktop.app.root()), before);
}

}  // namespace
}  // namespace veldra::test
