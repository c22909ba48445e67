// The whole update as a user meets it in the desktop program: the installed
// program finds a newer release on its release host, downloads it, quits,
// and either the new version runs from the same folder or, when the new
// version cannot start, the old one is back and says why. Then the update
// against the program's own starts: an applier killed, starved of disk or
// met by a start, and starts that come twice or while a copy is ending.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/file.h>

#include <fcntl.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "backend/updates/release_fixture.hpp"
#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "e2e/desktop/desktop_fixture.hpp"
#include "support/artifact_server.hpp"
#include "support/command_output.hpp"
#include "support/pack_zip.hpp"
#include "platform/running_processes.hpp"
#include "support/update_package.hpp"
#include "updater/update_applier.hpp"
#include "updater/update_start.hpp"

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
            for (auto& arg : proc_arguments(pid)) seen.push_back(std::move(arg));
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

// Every entry of an installation with its type, mode and content digest;
// the update gate's lock file, made by the first start, is none of them.
std::map<std::string, std::string> installed_files(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto relative = fs::relative(entry.path(), root).string();
        if (relative == kGateFile) continue;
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


// --- The update against the program's own starts ---------------------------

constexpr const char* kWaiting = "Update: Đang cập nhật; app sẽ mở khi cập nhật xong.";
const Json kInterrupted{{"error", "Cập nhật bị gián đoạn; đã khôi phục bản cũ."},
                        {"rollbackError", nullptr},
                        {"status", "rolled-back"}};

// A library with one track, made by the installed program, which is then ended.
std::string add_a_track(Desktop& desktop) {
    desktop.start();
    std::string track;
    [&] {
        ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
        const std::string media = upload_media(desktop.port, "Song.MP3", "ID3 not really audio");
        const auto created = api_post(desktop.port, "/api/tracks",
                                      {{"lrc", "[00:01.20]Dòng một\n"}, {"mediaId", media}, {"title", "Trước"}});
        ASSERT_EQ(created.status, 200) << created.body;
        track = created.json()["id"];
    }();
    ::kill(desktop.shell->pid(), SIGTERM);
    EXPECT_EQ(desktop.shell->wait_exit(60s), 0) << desktop.shell->stderr_text();
    EXPECT_TRUE(eventually([&] { return backends_of(desktop.app.executable()).empty(); }, 20s));
    desktop.shell.reset();
    return track;
}

// Release 0.8.0 staged in the data home as the installed program stages it,
// with its copy of the old program as the applier: what the shell leaves
// when it hands over.
fs::path stage_update(const Desktop& desktop, const UpdatePackage& package) {
    const fs::path home = fs::canonical(desktop.home.path());
    const fs::path staged = home / "updates" / ("install-" + fresh_uuid());
    package.write_folder(staged / "stage");
    write_file(staged / "job.json", canonical_json(Json{{"data", home.string()},
                                                        {"previousExe", "VELDARIS"},
                                                        {"root", fs::canonical(desktop.app.root()).string()}}));
    Json fields = package.release();
    fields["url"] = "http://127.0.0.1:" + std::to_string(VELDRA_E2E_RELEASE_PORT) + kPackagePath;
    fields["sha256"] = sha256_hex("package zip");
    fields["bytes"] = 1000;
    write_file(staged / "release.json",
               canonical_json(signed_record(SigningKey{fs::path(VELDRA_E2E_RELEASE_KEY)}, fields)));
    fs::copy_file(desktop.app.executable(), staged / "update-helper");
    return staged;
}

// What an applier killed just after the program swap leaves: the new
// entries in the folder, the old ones in "backup", the journal naming both.
void leave_swapped(const fs::path& app, const fs::path& staged) {
    const std::vector<std::string> moved = {"resources", "README.txt", "lib", "VELDARIS"};
    fs::create_directories(staged / "backup");
    for (const auto& name : moved) fs::rename(app / name, staged / "backup" / name);
    for (const auto& name : moved) fs::rename(staged / "stage" / name, app / name);
    struct stat st {};
    ASSERT_EQ(::stat((app / "VELDARIS").c_str(), &st), 0);
    write_file(staged / "journal.json", canonical_json(Json{{"new", moved}, {"newExeInode", st.st_ino}, {"old", moved}}));
    // As the applier writes it: the new version's program file and app hash.
    write_file(app / kPendingFile,
               canonical_json(Json{{"staged", staged.string()},
                                   {kPendingExeInode, st.st_ino},
                                   {kPendingManifest, sha256_hex(read_file(app / "resources" / "app.manifest.json"))}}));
}

// The applier as the shell starts it, for old processes long gone.
std::optional<BackendProcess> start_applier(const Desktop& desktop, const fs::path& staged, const EnvChanges& extra) {
    EnvChanges env = desktop.environment(extra);
    env.try_emplace("VELDRA_TEST_UPDATE_TIMES", kTimes);
    return std::make_optional<BackendProcess>(staged / "update-helper",
                                              std::vector<std::string>{"--apply-update", staged.string(), "4194305",
                                                                       "4194306"},
                                              env);
}

struct Program {
    int pid;
    std::string exe;  // the file it runs, wherever that has been moved
};

// A program runs the application folder's own files: the executable and
// the desktop module it mapped are where they were installed, not moved
// under "updates" or deleted.
void expect_runs_from(int pid, const fs::path& app) {
    const fs::path root = fs::canonical(app);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), root / "VELDARIS") << pid;
    const std::string module = (root / "lib" / "veldaris-desktop.so").string();
    std::istringstream maps(proc_text(pid, "maps"));
    int mapped = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("veldaris-desktop") == std::string::npos) continue;
        ++mapped;
        EXPECT_TRUE(line.ends_with(" " + module)) << pid << ": " << line;
    }
    EXPECT_GT(mapped, 0) << pid << " maps no desktop module";
}

// Every desktop program (not a backend) running from the test's folders.
std::vector<Program> desktop_programs(const ProcessesUnder& ours) {
    std::vector<Program> out;
    for (int pid : ours.find()) {
        const auto args = proc_arguments(pid);
        if (std::ranges::find(args, "--backend") != args.end() || std::ranges::find(args, "--apply-update") != args.end()) {
            continue;
        }
        std::error_code ec;
        out.push_back({pid, fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string()});
    }
    return out;
}

// `count` desktop programs run, each from the folder's own files.
void expect_programs_run_from(const ProcessesUnder& ours, std::size_t count, const fs::path& app) {
    const auto programs = desktop_programs(ours);
    EXPECT_EQ(programs.size(), count);
    for (const auto& program : programs) expect_runs_from(program.pid, app);
}

// What must hold once the starts have settled: one copy runs, the program
// in the application folder, stating `version` with one backend; the folder
// holds that version's manifest and program; the library is the data
// home's, with its track; nothing made a data home under "updates".
void expect_settled(const Desktop& desktop, const ProcessesUnder& ours, const std::string& version,
                    const std::string& manifest, const std::string& program_sha, const std::string& track) {
    std::vector<Program> running;
    const auto answered = answer_when(
        desktop.port,
        [&](const Json& s) {
            running = desktop_programs(ours);
            return running.size() == 1 && s.value("currentVersion", "") == version;
        },
        90s);
    running = desktop_programs(ours);
    ASSERT_TRUE(answered) << running.size() << " programs; " << updates_log(desktop);
    ASSERT_EQ(running.size(), 1u);
    const fs::path installed = fs::canonical(desktop.app.executable());
    EXPECT_EQ(running[0].exe, installed.string());
    const auto backends = backend_children(running[0].pid);
    ASSERT_EQ(backends.size(), 1u);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(backends[0]) + "/exe", ec), installed);
    expect_runs_from(running[0].pid, desktop.app.root());
    EXPECT_EQ(read_file(desktop.app.root() / kManifestPath), manifest);
    EXPECT_EQ(file_sha256_hex(installed).value_or(""), program_sha);
    const auto state = api_get(desktop.port, "/api/state").json();
    EXPECT_TRUE(std::ranges::any_of(state["tracks"], [&](const Json& t) { return t["id"] == track; })) << state.dump();
    for (const auto& entry : fs::recursive_directory_iterator(desktop.home.path() / "updates", ec)) {
        EXPECT_NE(entry.path().filename(), "data") << entry.path();
    }
}

std::string last_result(const Desktop& desktop) {
    const auto path = desktop.home.path() / "updates" / "last-result.json";
    return fs::exists(path) ? canonical_json(*parse_json(read_file(path))) : "";
}

// The two versions as the tests judge them: manifest text and program digest.
struct Version {
    std::string manifest;
    std::string program_sha;
};
Version installed_version(const fs::path& app) {
    return {read_file(app / kManifestPath), file_sha256_hex(app / "VELDARIS").value_or("")};
}
Version version_of(const UpdatePackage& package) {
    return {package.manifest(), file_sha256_hex(VELDRA_NEXT_PROGRAM).value_or("")};
}

// An installation of 0.7.0 with one track in its library, and release
// 0.8.0 staged for it.
struct UpdateScene {
    explicit UpdateScene(const UpdatePackage& package)
        : track(add_a_track(desktop)), old_version(installed_version(desktop.app.root())),
          staged(stage_update(desktop, package)) {}

    Desktop desktop;
    ProcessesUnder ours{{desktop.app.root().parent_path(), desktop.home.path()}};
    std::string track;
    Version old_version;
    fs::path staged;
};

// Two launches a moment apart (a double click) while a kill has left the
// update half done, each recovery slowed so the second comes in the middle
// of the first: one copy runs, the restored program from the folder, on the
// data home's library.
TEST(UpdateStarts, TwoLaunchesDuringARecoveryRunTheRestoredProgramOnce) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    for (const auto apart : {0ms, 20ms}) {
        SCOPED_TRACE(std::to_string(apart.count()) + " ms apart");
        UpdateScene scene(package);
        auto& [desktop, ours, track, old_version, staged] = scene;
        ASSERT_NO_FATAL_FAILURE(leave_swapped(desktop.app.root(), staged));

        const EnvChanges slow{{"LD_PRELOAD", VELDRA_FAULT_LIB},
                              {"VELDRA_FAULT_PATHS", fs::canonical(desktop.app.root()).string()},
                              {"VELDRA_FAULT_SLOW_RENAMES", "150"}};
        BackendProcess first(desktop.app.executable(), {}, desktop.environment(slow));
        std::this_thread::sleep_for(apart);
        BackendProcess second(desktop.app.executable(), {}, desktop.environment(slow));
        ASSERT_NO_FATAL_FAILURE(expect_settled(desktop, ours, "0.7.0", old_version.manifest, old_version.program_sha,
                                               track))
            << "first: " << first.stderr_text() << "\nsecond: " << second.stderr_text();
        EXPECT_EQ(last_result(desktop), canonical_json(kInterrupted));
        EXPECT_TRUE(fs::exists(staged / "failed" / "VELDARIS"));
    }
}

// The disk fills up, or the applier is killed, once the new version has
// written its marker: the applier cannot record the outcome, and the new
// version finishes the update instead of leaving it to be undone.
TEST(UpdateStarts, AnUpdateWhoseNewVersionProvedItselfIsKeptWhateverEndedItsApplier) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    for (const char* action : {"enospc", "kill"}) {
        SCOPED_TRACE(action);
        UpdateScene scene(package);
        auto& [desktop, ours, track, old_version, staged] = scene;
        auto applier = start_applier(desktop, staged,
                                     {{"LD_PRELOAD", VELDRA_FAULT_LIB},
                                      {"VELDRA_FAULT_PATHS", fs::canonical(desktop.home.path()).string()},
                                      // Full, or killed as the outcome is recorded.
                                      {"VELDRA_FAULT_NAME", std::string_view(action) == "kill" ? "journal." : "*"},
                                      {"VELDRA_FAULT_ARMED_BY", (staged / "healthy.json").string()},
                                      {"VELDRA_FAULT_ACTION", action}});
        EXPECT_EQ(applier->wait_exit(120s), std::string_view(action) == "kill" ? 128 + SIGKILL : 1)
            << applier->stderr_text();
        // The new version, which holds the folder as its applier handed it,
        // writes the outcome itself once that applier is gone.
        const std::string updated = canonical_json(Json{{"status", "updated"}, {"version", "0.8.0"}});
        EXPECT_TRUE(eventually([&] { return last_result(desktop) == updated; }, 60s)) << last_result(desktop);
        EXPECT_TRUE(eventually([&] { return !fs::exists(desktop.app.root() / kPendingFile); }, 10s));
        // It went on as the shell; the user quits it and starts again.
        std::vector<Program> running;
        ASSERT_TRUE(eventually([&] { return (running = desktop_programs(ours)).size() == 1; }, 60s));
        ::kill(running[0].pid, SIGTERM);
        ASSERT_TRUE(eventually([&] { return ours.find().empty(); }, 30s));

        desktop.start();
        ASSERT_NO_FATAL_FAILURE(expect_settled(desktop, ours, "0.8.0", version_of(package).manifest,
                                               version_of(package).program_sha, track));
        EXPECT_EQ(last_result(desktop), canonical_json(Json{{"status", "updated"}, {"version", "0.8.0"}}));
    }
}

// A copy that is ending still holds the instance lock (its socket already
// gone) when the program starts after a kill at the program swap: the start
// settles the update once the lock is its own, not before.
TEST(UpdateStarts, AStartWhileACopyIsEndingSettlesTheUpdateOnceTheCopyHasEnded) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    UpdateScene scene(package);
    auto& [desktop, ours, track, old_version, staged] = scene;
    ASSERT_NO_FATAL_FAILURE(leave_swapped(desktop.app.root(), staged));

    const int ending = ::open((desktop.runtime.path() / "vn.ravo.local.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(ending, 0);
    ASSERT_EQ(::flock(ending, LOCK_EX), 0);
    desktop.start();
    std::this_thread::sleep_for(1500ms);
    ::close(ending);
    ASSERT_NO_FATAL_FAILURE(
        expect_settled(desktop, ours, "0.7.0", old_version.manifest, old_version.program_sha, track))
        << desktop.shell->stderr_text();
    EXPECT_EQ(last_result(desktop), canonical_json(kInterrupted));
}

// The user starts the program while the applier works, just after the
// program swap: the start waits for the update to end, saying so, and then
// hands over to the new version, which stays.
TEST(UpdateStarts, AStartDuringAnApplyWaitsForItAndHandsOverToTheNewVersion) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    UpdateScene scene(package);
    auto& [desktop, ours, track, old_version, staged] = scene;
    struct stat old_program {};
    ASSERT_EQ(::stat(desktop.app.executable().c_str(), &old_program), 0);

    auto applier = start_applier(desktop, staged, {});
    // Looked at without a pause: the start must come right after the swap.
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (struct stat now {}; ::stat(desktop.app.executable().c_str(), &now) != 0 || now.st_ino == old_program.st_ino;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << applier->stderr_text();
    }
    desktop.start();
    EXPECT_EQ(applier->wait_exit(120s), 0) << applier->stderr_text() << updates_log(desktop);
    EXPECT_EQ(desktop.shell->wait_exit(60s), 0);
    EXPECT_EQ(desktop.shell->stderr_text(), std::string(kWaiting) + "\n");
    EXPECT_NE(read_file(desktop.home.path() / "logs" / "server.log").find(kWaiting), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(expect_settled(desktop, ours, "0.8.0", version_of(package).manifest,
                                           version_of(package).program_sha, track));
    EXPECT_EQ(last_result(desktop), canonical_json(Json{{"status", "updated"}, {"version", "0.8.0"}}));
}

// What an update refused because another copy runs from the folder records.
const Json kOtherCopy{{"error", "App khác đang chạy từ thư mục này; chưa thay đổi file."},
                      {"rollbackError", nullptr},
                      {"status", "rolled-back"}};

// A copy with a data home of its own runs from the same folder while the
// main data home installs an update: nothing is moved under it, the update
// says why it did not happen, and the old version runs again beside it.
TEST(DesktopProgram, AnUpdateMovesNothingFromUnderACopyOfAnotherDataHome) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    UpdatePackage package = this_program_as_0_8_0();
    Desktop desktop;
    TempDir other_home;
    ProcessesUnder ours{{desktop.app.root().parent_path(), desktop.home.path(), other_home.path()}};
    // The applier waits for the other copy no longer than for the old program.
    desktop.start({}, {{"VELDRA_TEST_UPDATE_TIMES", "20000,45000,100,100"}});
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    BackendProcess other(desktop.app.executable(), {"--hidden"},
                         desktop.environment({{"VELDRA_HOME", other_home.path().string()}, {"RAVO_PORT", "0"}}));
    ASSERT_TRUE(eventually([&] { return backend_children(other.pid()).size() == 1; }, 60s)) << other.stderr_text();
    const auto before = installed_files(desktop.app.root());

    ReleaseHost host(package);
    ASSERT_NO_FATAL_FAILURE(install_from_the_interface(desktop, host));

    const auto relaunched = answer_when(
        desktop.port, [](const Json& s) { return !s.value("lastResult", Json()).is_null(); }, 90s);
    ASSERT_TRUE(relaunched) << updates_log(desktop);
    EXPECT_EQ((*relaunched)["currentVersion"], "0.7.0");
    EXPECT_TRUE(json_equal((*relaunched)["lastResult"], kOtherCopy)) << relaunched->dump() << updates_log(desktop);
    EXPECT_EQ(installed_files(desktop.app.root()), before);
    EXPECT_FALSE(process_gone(other.pid()));
    expect_programs_run_from(ours, 2, desktop.app.root());
}

// The old shell and its backend are gone before the applier takes the
// folder (held here before its lock), and the user starts the program
// meanwhile: that copy runs on, nothing moves under it, the update says why,
// and the applier's relaunch hands over to the running copy.
TEST(UpdateStarts, AUserStartBeforeTheApplierTakesTheFolderKeepsItsFilesAndTheUpdateSaysWhy) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    UpdateScene scene(package);
    auto& [desktop, ours, track, old_version, staged] = scene;
    const auto before = installed_files(desktop.app.root());
    const fs::path go_on = desktop.home.path() / "go-on";

    auto applier = start_applier(desktop, staged,
                                 {{"LD_PRELOAD", VELDRA_FAULT_LIB},
                                  {"VELDRA_FAULT_PATHS", fs::canonical(desktop.app.root()).string()},
                                  {"VELDRA_FAULT_LOCKS_HELD_UNTIL", go_on.string()},
                                  {"VELDRA_TEST_UPDATE_TIMES", "20000,45000,100,100"}});
    desktop.start();
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    write_file(go_on, "");
    EXPECT_EQ(applier->wait_exit(120s), 1) << applier->stderr_text();
    EXPECT_NE(applier->stderr_text().find(kOtherCopy["error"].get<std::string>()), std::string::npos)
        << applier->stderr_text();
    EXPECT_EQ(last_result(desktop), canonical_json(kOtherCopy));
    // The copy the user has shows why, without a start of its own.
    const auto shown = answer_when(
        desktop.port, [](const Json& s) { return !s.value("lastResult", Json()).is_null(); }, 10s);
    ASSERT_TRUE(shown) << "the running copy still shows no outcome";
    EXPECT_TRUE(json_equal((*shown)["lastResult"], kOtherCopy)) << shown->dump();
    EXPECT_EQ((*shown)["status"], "idle");
    ASSERT_NO_FATAL_FAILURE(
        expect_settled(desktop, ours, "0.7.0", old_version.manifest, old_version.program_sha, track));
    EXPECT_EQ(desktop_programs(ours)[0].pid, desktop.shell->pid());
    EXPECT_EQ(installed_files(desktop.app.root()), before);
    EXPECT_FALSE(fs::exists(staged / "backup"));
    EXPECT_FALSE(fs::exists(staged / "journal.json"));
}

// The applier is killed before the program it started for the health check
// finds it: that start settles the update itself (rolled back) and runs the
// restored program, which writes no marker into the failed folder, so the
// next successful update keeps that folder.
TEST(UpdateStarts, AHealthStartWithNoApplierBehindItLeavesNoMarkerInTheRolledBackFolder) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    UpdateScene scene(package);
    auto& [desktop, ours, track, old_version, staged] = scene;
    ASSERT_NO_FATAL_FAILURE(leave_swapped(desktop.app.root(), staged));

    desktop.start({"--update-health", staged.string()});
    ASSERT_NO_FATAL_FAILURE(
        expect_settled(desktop, ours, "0.7.0", old_version.manifest, old_version.program_sha, track))
        << desktop.shell->stderr_text();
    // Its windows exist once the engine page has attached: a marker would be there by now.
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    EXPECT_FALSE(fs::exists(staged / "healthy.json"));
    EXPECT_EQ(last_result(desktop), canonical_json(kInterrupted));
    EXPECT_TRUE(fs::exists(staged / "failed" / "VELDARIS"));
}

// --- Data homes side by side on one folder ---------------------------------

// The folder `from` reached through another path too, for as long as it lives.
struct BindMount {
    BindMount(const fs::path& from, fs::path to) : at(std::move(to)) {
        fs::create_directories(at);
        made = std::system(("mount --bind '" + from.string() + "' '" + at.string() + "' 2>/dev/null").c_str()) == 0;
    }
    ~BindMount() {
        if (made) (void)std::system(("umount -l '" + at.string() + "'").c_str());
    }
    fs::path at;
    bool made = false;
};

// A copy of the program with a data home of its own, from the same folder:
// another user's, say, with a runtime folder of its own too, so that it is
// no second launch of the first.
struct OtherHome {
    explicit OtherHome(const Desktop& desktop) : desktop(desktop) {}

    EnvChanges environment(const EnvChanges& extra = {}) const {
        EnvChanges env = desktop_environment(home.path(), port, runtime.path());
        for (const auto& [k, v] : extra) env[k] = v;
        return env;
    }
    void start(const EnvChanges& extra = {}) { start_from(desktop.app.executable(), extra); }
    void start_from(const fs::path& program, const EnvChanges& extra = {}) {
        shell.emplace(program, std::vector<std::string>{}, environment(extra));
    }
    void wait_ready() {
        ASSERT_TRUE(eventually([&] { return backend_children(shell->pid()).size() == 1; }, 60s)) << shell->stderr_text();
        ASSERT_TRUE(answer_when(port, [](const Json&) { return true; }, 60s)) << shell->stderr_text();
    }
    std::string last_result() const {
        const auto path = home.path() / "updates" / "last-result.json";
        return fs::exists(path) ? canonical_json(*parse_json(read_file(path))) : "";
    }

    const Desktop& desktop;
    TempDir home;
    TempDir runtime;
    std::uint16_t port = free_port();
    std::optional<BackendProcess> shell;
};

// Two data homes install release 0.8.0 from their interfaces at the same
// moment, each new version slow to look at its hold of the folder: one
// update goes through, the other moves nothing and says why, and no program
// of either ever runs from a staged folder.
TEST(DesktopProgram, TwoDataHomesInstallingAtOnceNeverRunFromEachOthersFolders) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    UpdatePackage package = this_program_as_0_8_0();
    Desktop desktop;
    OtherHome other(desktop);
    ProcessesUnder ours{{desktop.app.root().parent_path(), desktop.home.path(), other.home.path()}};
    const EnvChanges slow{{"VELDRA_TEST_UPDATE_TIMES", "20000,45000,100,100"},
                          {"VELDRA_TEST_HEALTH_HOLD_DELAY_MS", "1500"}};
    desktop.start({}, slow);
    other.start(slow);
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    ASSERT_NO_FATAL_FAILURE(other.wait_ready());

    ReleaseHost host(package);
    for (const auto port : {desktop.port, other.port}) {
        ASSERT_EQ(api_post(port, "/api/updates/check").status, 200);
        const Json found = updates_until(port, {"available", "current", "check-error"}, 30s);
        ASSERT_EQ(found.value("status", ""), "available") << found.dump();
    }
    std::thread second([&] { (void)api_post(other.port, "/api/updates/install"); });
    const auto first = api_post(desktop.port, "/api/updates/install");
    second.join();
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(desktop.shell->wait_exit(120s), 0) << desktop.shell->stderr_text();
    EXPECT_EQ(other.shell->wait_exit(120s), 0) << other.shell->stderr_text();
    host.server.reset();

    // Both homes answer again, each with one outcome.
    for (const auto port : {desktop.port, other.port}) {
        EXPECT_TRUE(answer_when(port, [](const Json& s) { return !s.value("lastResult", Json()).is_null(); }, 120s))
            << updates_log(desktop);
    }
    const std::string updated = canonical_json(Json{{"status", "updated"}, {"version", "0.8.0"}});
    std::multiset<std::string> outcomes{last_result(desktop), other.last_result()};
    EXPECT_EQ(outcomes, (std::multiset<std::string>{updated, canonical_json(kOtherCopy)})) << updates_log(desktop);
    EXPECT_EQ(installed_version(desktop.app.root()).manifest, version_of(package).manifest);
    std::vector<Program> running;
    EXPECT_TRUE(eventually([&] { return (running = desktop_programs(ours)).size() == 2; }, 60s)) << running.size();
    for (const auto& program : running) {
        expect_runs_from(program.pid, desktop.app.root());
        for (int backend : backend_children(program.pid)) {
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(backend) + "/exe", ec),
                      fs::canonical(desktop.app.executable()));
        }
    }
}

// An applier is killed after it moved some of the files while the only
// start waiting for the folder is another data home's: that start puts the
// folder back from the applier's journal before anything runs, the outcome
// goes to the applier's own data home, and both homes then run the old version.
TEST(UpdateStarts, AnApplierKilledMidWayIsSettledByTheStartOfAnotherDataHome) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    UpdateScene scene(package);
    auto& [desktop, ours, track, old_version, staged] = scene;
    OtherHome other(desktop);
    ours.roots.push_back(other.home.path());
    const auto before = installed_files(desktop.app.root());

    // Slow moves, and killed at the fifth: the program's own files half moved.
    auto applier = start_applier(desktop, staged,
                                 {{"LD_PRELOAD", VELDRA_FAULT_LIB},
                                  {"VELDRA_FAULT_PATHS", fs::canonical(desktop.app.root()).string()},
                                  {"VELDRA_FAULT_SLOW_RENAMES", "400"},
                                  {"VELDRA_FAULT_RENAME", "5"},
                                  {"VELDRA_FAULT_ACTION", "kill"}});
    ASSERT_TRUE(eventually([&] { return fs::exists(staged / "backup" / "resources"); }, 60s)) << applier->stderr_text();
    other.start();
    EXPECT_EQ(applier->wait_exit(60s), 128 + SIGKILL) << applier->stderr_text();
    ASSERT_NO_FATAL_FAILURE(other.wait_ready());
    EXPECT_NE(other.shell->stderr_text().find(kWaiting), std::string::npos) << other.shell->stderr_text();
    EXPECT_EQ(installed_files(desktop.app.root()), before);
    EXPECT_EQ(last_result(desktop), canonical_json(kInterrupted));
    EXPECT_EQ(other.last_result(), "");
    expect_programs_run_from(ours, 1, desktop.app.root());

    // The data home whose update it was starts on the restored version.
    desktop.start();
    ASSERT_TRUE(eventually([&] { return desktop_programs(ours).size() == 2; }, 60s));
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    EXPECT_EQ(api_get(desktop.port, "/api/updates").json()["currentVersion"], "0.7.0");
    EXPECT_EQ(installed_files(desktop.app.root()), before);
    expect_programs_run_from(ours, 2, desktop.app.root());
}

// The applier's arguments are checked before it touches any file: with one
// number missing it ends at once, beside an update left half done, leaving
// the folder, the staged folder, the data home and the runtime folder as
// they were. A start then settles the update.
TEST(UpdateStarts, BadApplierArgumentsTouchNothing) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    UpdateScene scene(package);
    auto& [desktop, ours, track, old_version, staged] = scene;
    ASSERT_NO_FATAL_FAILURE(leave_swapped(desktop.app.root(), staged));
    auto listing = [](const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const auto time = entry.symlink_status().type() == fs::file_type::directory
                                  ? std::string("folder")
                                  : std::to_string(fs::last_write_time(entry.path()).time_since_epoch().count());
            out[fs::relative(entry.path(), root).string()] = time;
        }
        return out;
    };
    const auto app_before = listing(desktop.app.root());
    const auto home_before = listing(desktop.home.path());
    const auto runtime_before = listing(desktop.runtime.path());

    BackendProcess applier(desktop.app.executable(), {"--apply-update", staged.string(), "12"}, desktop.environment());
    EXPECT_EQ(applier.wait_exit(30s), 1);
    EXPECT_EQ(applier.stderr_text(), "Update: Invalid update arguments\n");
    EXPECT_EQ(listing(desktop.app.root()), app_before);
    EXPECT_EQ(listing(desktop.home.path()), home_before);
    EXPECT_EQ(listing(desktop.runtime.path()), runtime_before);

    desktop.start();
    ASSERT_NO_FATAL_FAILURE(
        expect_settled(desktop, ours, "0.7.0", old_version.manifest, old_version.program_sha, track))
        << desktop.shell->stderr_text();
    EXPECT_EQ(last_result(desktop), canonical_json(kInterrupted));
    EXPECT_FALSE(fs::exists(desktop.app.root() / kPendingFile));
}

// --- Starts that must not wait for good, nor run what is half done -------

// Whether the process `pid` shows a window on the display, itself or
// through a process it started for it.
bool shows_a_window(int pid) {
    const std::string tree = command_output("xwininfo -root -tree 2>/dev/null");
    // Named windows only: the notice has a title.
    const std::regex named("(0x[0-9a-f]+) \"");
    for (std::sregex_iterator it(tree.begin(), tree.end(), named), end; it != end; ++it) {
        const std::string id = (*it)[1];
        const std::string props = command_output("xprop -id " + id + " _NET_WM_PID 2>/dev/null; xwininfo -id " + id + " 2>/dev/null");
        // Its own, or one of a process it started for the window.
        const auto owner = props.find("_NET_WM_PID(CARDINAL) = ");
        if (owner == std::string::npos || props.find("Map State: IsViewable") == std::string::npos) continue;
        const std::string shown_by = props.substr(owner + 24, props.find('\n', owner) - owner - 24);
        const std::string status = proc_text(std::filesystem::path("/proc") / shown_by / "status");
        if (shown_by == std::to_string(pid) || status.find("\nPPid:\t" + std::to_string(pid) + "\n") != std::string::npos) {
            return true;
        }
    }
    return false;
}

const Json kSilent{{"error", "Bản mới không phản hồi; đã khôi phục bản cũ."},
                   {"rollbackError", nullptr},
                   {"status", "rolled-back"}};

// The program an applier started for its health check, once it runs.
int health_start(const ProcessesUnder& ours, BackendProcess& applier) {
    int found = -1;
    EXPECT_TRUE(eventually(
        [&] {
            for (int pid : ours.find()) {
                const auto args = proc_arguments(pid);
                if (std::ranges::find(args, "--update-health") != args.end()) {
                    found = pid;
                    return true;
                }
            }
            return false;
        },
        120s))
        << applier.stderr_text();
    return found;
}

// What an unproven new version leaves once it has been ended: the update
// rolled back, its outcome in its own data home, nothing of it running.
void expect_rolled_back_for_silence(const UpdateScene& scene, const std::map<std::string, std::string>& before,
                                    int unproven) {
    const fs::path app = scene.desktop.app.root();
    EXPECT_TRUE(eventually([&] { return !fs::exists(app / kPendingFile); }, 120s));
    EXPECT_TRUE(eventually([&] { return process_gone(unproven); }, 30s)) << proc_text(unproven, "status");
    EXPECT_EQ(last_result(scene.desktop), canonical_json(kSilent)) << updates_log(scene.desktop);
    EXPECT_EQ(installed_files(app), before);
}

// The applier dies a moment after it started the new version, which never
// proves itself (stopped here, as by a debugger): two other data homes
// start meanwhile. Each shows that it waits; once the health limit has
// passed they end the new version, the update is rolled back with its
// outcome in its own data home, and both run the old version.
TEST(UpdateStarts, AnUnprovenNewVersionWhoseApplierDiedIsEndedForTheStartsThatWait) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    UpdateScene scene(package);
    auto& [desktop, ours, track, old_version, staged] = scene;
    OtherHome first(desktop);
    OtherHome second(desktop);
    ours.roots.push_back(first.home.path());
    ours.roots.push_back(second.home.path());
    const auto before = installed_files(desktop.app.root());

    auto applier = start_applier(desktop, staged, {{"VELDRA_TEST_UPDATE_TIMES", "30000,20000,100,100"}});
    const int unproven = health_start(ours, *applier);
    ASSERT_GT(unproven, 0);
    ::kill(unproven, SIGSTOP);
    ::kill(applier->pid(), SIGKILL);
    EXPECT_EQ(applier->wait_exit(30s), 128 + SIGKILL);

    first.start();
    second.start();
    for (auto* other : {&first, &second}) {
        EXPECT_TRUE(eventually([&] { return shows_a_window(other->shell->pid()); }, 15s))
            << "a start waits unseen; " << other->shell->stderr_text();
    }
    ASSERT_NO_FATAL_FAILURE(expect_rolled_back_for_silence(scene, before, unproven));
    ASSERT_NO_FATAL_FAILURE(first.wait_ready());
    ASSERT_NO_FATAL_FAILURE(second.wait_ready());
    EXPECT_EQ(first.last_result(), "");
    expect_programs_run_from(ours, 2, desktop.app.root());
}

// The new version cannot prove itself (its backend's port is taken, so its
// error dialog stays open) and its applier dies: with no start waiting, it
// still runs no longer than its health limit. It ends before anything moves
// back, as its applier would have ended it, and a copy of the old program
// rolls the update back: nothing of the new version ever runs from the
// staged folder the rollback moves it to (each rename slowed here, so that
// such a moment would be seen).
TEST(UpdateStarts, AnUnprovenNewVersionWhoseApplierDiedEndsItselfAtItsLimit) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    UpdateScene scene(package);
    auto& [desktop, ours, track, old_version, staged] = scene;
    const auto before = installed_files(desktop.app.root());
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(desktop.port);
    // The data home's last backend left the port in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);

    // Its dialog shown, not said on standard error.
    auto applier = start_applier(desktop, staged,
                                 {{"VELDRA_TEST_UPDATE_TIMES", "30000,20000,100,100"},
                                  {"VELDRA_DIAGNOSTICS", std::nullopt},
                                  {"LD_PRELOAD", VELDRA_FAULT_LIB},
                                  {"VELDRA_FAULT_PATHS", fs::canonical(desktop.app.root()).string()},
                                  {"VELDRA_FAULT_SLOW_RENAMES", "300"},
                                  {"VELDRA_FAULT_INHERITED", "1"}});
    const int unproven = health_start(ours, *applier);
    ASSERT_GT(unproven, 0);
    ASSERT_TRUE(eventually([&] { return shows_a_window(unproven); }, 60s)) << applier->stderr_text();
    ::kill(applier->pid(), SIGKILL);
    EXPECT_EQ(applier->wait_exit(30s), 128 + SIGKILL) << "the applier ended it before it died";

    std::atomic<bool> done{false};
    std::set<std::string> seen;
    std::thread watch([&] {
        const fs::path root = fs::canonical(staged);
        while (!done) {
            std::error_code ec;
            for (const auto& found : platform::running_processes_using({root / "failed", root / "backup", root / "stage"}, ec)) {
                seen.insert(std::to_string(found.pid) + " " + found.program.string());
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    expect_rolled_back_for_silence(scene, before, unproven);
    done = true;
    watch.join();
    EXPECT_TRUE(seen.empty()) << "ran from the staged folder: " << *seen.begin();
    ::close(taken);
}

// The applier is stopped (by a debugger, say, or a frozen control group)
// just after it started the new version, which proves itself: it holds no
// start past the update's bound. It is ended, the update kept with its
// outcome in its own data home; another data home's start runs, and the
// data home's own second launch hands over to the new version.
TEST(UpdateStarts, AStoppedApplierHoldsNoStartPastTheUpdatesBound) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    UpdateScene scene(package);
    auto& [desktop, ours, track, old_version, staged] = scene;
    OtherHome other(desktop);
    ours.roots.push_back(other.home.path());

    auto applier = start_applier(desktop, staged, {{"VELDRA_TEST_UPDATE_TIMES", "30000,20000,100,100"}});
    const int proven = health_start(ours, *applier);
    ASSERT_GT(proven, 0);
    ::kill(applier->pid(), SIGSTOP);
    ASSERT_TRUE(eventually([&] { return fs::exists(staged / "healthy.json"); }, 120s)) << applier->stderr_text();

    other.start();
    BackendProcess second(desktop.app.executable(), {}, desktop.environment());
    // The bound is the health limit (20 s here) and a margin; far above both.
    EXPECT_TRUE(eventually([&] { return backend_children(other.shell->pid()).size() == 1; }, 240s))
        << other.shell->stderr_text();
    EXPECT_EQ(second.wait_exit(240s), 0) << second.stderr_text();
    EXPECT_EQ(applier->wait_exit(30s), 128 + SIGKILL);
    EXPECT_EQ(last_result(desktop), canonical_json(Json{{"status", "updated"}, {"version", "0.8.0"}}))
        << updates_log(desktop);
    EXPECT_FALSE(process_gone(proven));
    EXPECT_EQ(backends_of(desktop.app.executable()).size(), 2u);
}

// An update cut off after the program swap, whose record no start of another
// data home can act on: that start runs nothing and tells the user whose
// update it is; the folder stays as the update left it. The update's own
// data home then settles it and runs the old version, and so does the other.
TEST(UpdateStarts, APendingUpdateThatCannotBeSettledIsNeverRun) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    struct Case {
        const char* name;
        bool garbage;  // else the data home is out of reach, as on a drive taken out
    } cases[] = {{"a record overwritten with garbage", true}, {"the update's data home unreachable", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateScene scene(package);
        auto& [desktop, ours, track, old_version, staged] = scene;
        OtherHome other(desktop);
        ours.roots.push_back(other.home.path());
        ASSERT_NO_FATAL_FAILURE(leave_swapped(desktop.app.root(), staged));
        const std::string home = fs::canonical(desktop.home.path()).string();
        const fs::path away = home + "-away";
        if (c.garbage) {
            write_file(desktop.app.root() / kPendingFile, "\x13\x37 not a record");
        } else {
            fs::rename(desktop.home.path(), away);
        }
        const auto half_done = installed_files(desktop.app.root());
        const std::string record = read_file(desktop.app.root() / kPendingFile);

        other.start();
        EXPECT_EQ(other.shell->wait_exit(60s), 0);
        const std::string said = other.shell->stderr_text();
        EXPECT_NE(said.find("chưa xong"), std::string::npos) << said;
        if (!c.garbage) {
            EXPECT_NE(said.find(home), std::string::npos) << said;
        }
        EXPECT_EQ(said.find("Thiếu bộ cài"), std::string::npos) << said;
        EXPECT_EQ(installed_files(desktop.app.root()), half_done);
        EXPECT_EQ(read_file(desktop.app.root() / kPendingFile), record);
        EXPECT_TRUE(ours.find().empty());

        if (!c.garbage) fs::rename(away, desktop.home.path());
        desktop.start();
        ASSERT_NO_FATAL_FAILURE(
            expect_settled(desktop, ours, "0.7.0", old_version.manifest, old_version.program_sha, track))
            << desktop.shell->stderr_text();
        EXPECT_EQ(last_result(desktop), canonical_json(kInterrupted));
        EXPECT_FALSE(fs::exists(desktop.app.root() / kPendingFile));
        other.start();
        ASSERT_NO_FATAL_FAILURE(other.wait_ready());
        expect_programs_run_from(ours, 2, desktop.app.root());
    }
}

// A copy of another data home runs from the folder while its lock file is
// deleted, or replaced by a link; or it started when the lock file was a
// link, or with lock calls the file system refuses (so it runs with no
// share, its update status says why and it installs nothing). An update of
// the main data home then moves nothing and says why; the copy runs on
// from the folder's own files.
TEST(UpdateGate, AnUpdateMovesNothingUnderACopyWhateverBecameOfTheLockFile) {
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) GTEST_SKIP() << "this build names its own release service";
    const UpdatePackage package = this_program_as_0_8_0();
    enum class Lock { Deleted, ReplacedByALink, ALinkFromTheStart, Refused };
    struct Case {
        const char* name;
        Lock lock;
        bool through_a_bind_mount = false;  // the copy started through another path to the folder
    } cases[] = {{"deleted", Lock::Deleted},
                 {"deleted, the copy started through a bind mount", Lock::Deleted, true},
                 {"replaced by a link", Lock::ReplacedByALink},
                 {"a link before the copy started", Lock::ALinkFromTheStart},
                 {"its lock calls refused", Lock::Refused}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateScene scene(package);
        auto& [desktop, ours, track, old_version, staged] = scene;
        OtherHome other(desktop);
        ours.roots.push_back(other.home.path());
        const fs::path gate = desktop.app.root() / kGateFile;
        const auto change = [&](bool to_a_link) {
            fs::remove(gate);
            if (to_a_link) fs::create_symlink(desktop.home.path() / "elsewhere.lock", gate);
        };
        const bool without_share = c.lock == Lock::ALinkFromTheStart || c.lock == Lock::Refused;
        if (c.lock == Lock::ALinkFromTheStart) change(true);
        EnvChanges start_env;
        if (c.lock == Lock::Refused) {
            start_env = {{"LD_PRELOAD", VELDRA_FAULT_LIB},
                         {"VELDRA_FAULT_PATHS", fs::canonical(desktop.app.root()).string()},
                         {"VELDRA_FAULT_LOCK_ERRNO", std::to_string(ENOLCK)}};
        }
        fs::path copy_root = desktop.app.root();
        std::optional<BindMount> mount;
        if (c.through_a_bind_mount) {
            mount.emplace(desktop.app.root(), other.home.path() / "same-folder");
            if (!mount->made) {
                std::cerr << "skipped: no bind mount here\n";
                continue;
            }
            copy_root = mount->at;
        }
        other.start_from(copy_root / "VELDARIS", start_env);
        ASSERT_NO_FATAL_FAILURE(other.wait_ready());
        if (c.lock == Lock::Deleted || c.lock == Lock::ReplacedByALink) change(c.lock == Lock::ReplacedByALink);
        if (without_share) {
            const Json status = api_get(other.port, "/api/updates").json();
            EXPECT_NE(status.value("error", Json()).dump().find(kGateFile), std::string::npos) << status.dump();
            const auto refused = api_post(other.port, "/api/updates/install");
            EXPECT_NE(refused.status, 200);
            EXPECT_NE(refused.body.find(kGateFile), std::string::npos) << refused.body;
        }
        const auto before = installed_files(desktop.app.root());

        auto applier = start_applier(desktop, staged, {{"VELDRA_TEST_UPDATE_TIMES", "20000,45000,100,100"}});
        EXPECT_EQ(applier->wait_exit(120s), 1) << applier->stderr_text();
        const std::string said = applier->stderr_text();
        if (fs::is_symlink(gate)) {
            // The applier cannot hold the folder either.
            EXPECT_NE(said.find(kGateFile), std::string::npos) << said;
        } else {
            // Named, so that the user can find it.
            const std::string refusal = std::string(kOtherCopy["error"]) + " (" +
                                        std::to_string(other.shell->pid()) + " " + (copy_root / "VELDARIS").string() + ")";
            EXPECT_NE(said.find(refusal), std::string::npos) << said;
            Json named = kOtherCopy;
            named["error"] = refusal;
            EXPECT_EQ(last_result(desktop), canonical_json(named));
        }
        EXPECT_EQ(installed_files(desktop.app.root()), before);
        EXPECT_FALSE(fs::exists(staged / "journal.json"));
        EXPECT_FALSE(process_gone(other.shell->pid()));
        expect_runs_from(other.shell->pid(), copy_root);
    }
}

}  // namespace
}  // namespace veldra::test
