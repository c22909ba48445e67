#pragma once
// An installation ready for the update applier: an old application folder,
// a data home with a library database, and a staged folder holding a newer
// release signed at test time with the test build's key. Both versions'
// programs are stand-in scripts: started as the new version's health check
// they do what the control file says; started with no arguments (the
// applier's relaunch) they note it; anything else goes to the real program,
// so a start of the installed program runs the real start-up recovery.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/updates/release_fixture.hpp"
#include "backend/updates/release_record.hpp"
#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include <gtest/gtest.h>
#include "updater/update_applier.hpp"
#include "updater/update_start.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"

namespace veldra::test {

namespace fs = std::filesystem;

// Every entry below a folder: a file as its bytes (marked when it may run),
// a folder as "<dir>", a link as where it points. The update gate's lock
// file, which the first start or applier makes, is none of the install's.
using Tree = std::map<std::string, std::string>;
inline Tree read_tree(const fs::path& root) {
    Tree tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (rel == kGateFile) continue;
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            tree[rel] = "<link " + fs::read_symlink(it->path()).string() + ">";
        } else if (fs::is_directory(status)) {
            tree[rel] = "<dir>";
        } else {
            const bool runs = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            tree[rel] = (runs ? "<x>" : "") + read_file(it->path());
        }
    }
    return tree;
}

// What the new version does when the applier starts it for its health check.
// HealthyStays writes its marker and runs on for a while, as the real one does.
enum class NewVersion { Healthy, Exits, Hangs, WrongVersion, TampersJournal, HealthyStays };

struct RunResult {
    int code = -1;
    std::string log;  // what it wrote to its standard error
};

// Runs a program to its end with standard error into `log_file` (appended),
// as the shell starts the applier; the exit code and the log's new text.
inline RunResult run_program(const fs::path& program, std::vector<std::string> args,
                             std::map<std::string, std::string> env, const fs::path& log_file) {
    const auto before = fs::exists(log_file) ? fs::file_size(log_file) : 0;
    platform::UniqueFd log(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    platform::ChildCommand command{program, std::move(args), std::nullopt, std::move(env), false, log.get()};
    auto child = platform::start_child(std::move(command));
    if (!child) return {-1, child.error().message()};
    auto exit_fd = child->take_exit_descriptor();
    pollfd p{exit_fd.get(), POLLIN, 0};
    RunResult run;
    if (::poll(&p, 1, 60000) == 1) {
        std::error_code ec;
        if (auto ended = child->peek_exit(ec)) run.code = ended->signal ? 128 + ended->signal : ended->code;
    }
    (void)child->reap();
    run.log = read_file(log_file).substr(before);
    return run;
}

class ApplierFixture {
public:
    struct Options {
        NewVersion behaviour = NewVersion::Healthy;
        // The installation also holds the legacy program and lacks README.txt.
        bool legacy_install = false;
    };

    ApplierFixture() : ApplierFixture(Options{}) {}
    explicit ApplierFixture(Options options) {
        base = fs::canonical(dir.path());
        root = base / "app";
        data = base / "data";
        staged = data / "updates" / ("install-" + fresh_uuid());
        control = base / "control";
        launches = base / "launches";
        starts = base / "starts";
        runtime = base / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        helper = staged / "update-helper";
        set_behaviour(options.behaviour);

        old_version.version = "0.7.0";
        old_version.files = {
            {exe, standin("old", "0.7.0"), 0755},
            {"README.txt", "old readme\n"},
            {"lib/veldaris-desktop.so", "old module", 0755},
            {"resources/brand.json", "{\"name\":\"VELDARIS\"}"},
            {"resources/dist/index.html", "<title>old</title>"},
        };
        if (options.legacy_install) {
            std::erase_if(old_version.files, [](const PackageFile& f) { return f.path == "README.txt"; });
            old_version.files.push_back({platform::executable_name("VELDRA"), standin("legacy", "0.6.0"), 0755});
        }
        old_version.write_folder(root);
        package.files[0] = {exe, standin("new", package.version), 0755};
        package.write_folder(staged / "stage");

        write_file(staged / "job.json",
                   canonical_json(Json{{"data", data.string()}, {"previousExe", exe}, {"root", root.string()}}));
        auto service = built_in_release_service();
        Json fields = package.release();
        fields["url"] = service ? service->package_url(package.version) : "";
        fields["sha256"] = package_sha;
        fields["bytes"] = 1000;
        signed_release = fields;
        const SigningKey key{fs::path(VELDRA_RELEASE_TEST_KEY)};
        write_file(staged / "release.json", canonical_json(signed_record(key, fields)));
        write_file(data / "updates" / "downloads" / (package_sha + ".zip"), "zip bytes");
        fs::create_hard_link(fs::path(VELDRA_APP_DIR) / exe, helper);
        make_library_database();

        old_tree = read_tree(root);
        new_tree = read_tree(staged / "stage");
    }

    // False when the build has no key of its own to sign test releases with.
    static bool can_sign() { return std::string_view(VELDRA_RELEASE_TEST_KEY).size() > 0; }

    void set_behaviour(NewVersion behaviour) {
        const char* words[] = {"healthy", "exits", "hangs", "wrong", "tamper", "stays"};
        write_file(control, words[static_cast<int>(behaviour)]);
    }

    std::map<std::string, std::string> environment(const std::string& times = "5000,10000,20,0") const {
        return {{"VELDRA_HOME", data.string()}, {"VELDRA_TEST_UPDATE_TIMES", times}};
    }

    // The applier as the shell starts it: the staged folder, the old
    // shell's and backend's ids (by default ids no process has).
    RunResult apply(std::map<std::string, std::string> env, std::string shell_pid = "4194305",
                    std::string backend_pid = "4194306") const {
        return run_program(helper, {"--apply-update", staged.string(), shell_pid, backend_pid}, std::move(env),
                           staged / "helper.log");
    }
    RunResult apply() const { return apply(environment()); }

    // A start of the installed program, which settles what an update left
    // and then ends where it would open its windows: there is no display.
    // Its single-instance lock lives in `runtime`, this fixture's own.
    RunResult start_installed() const {
        return run_program(root / exe, {"--hidden"},
                           {{"VELDRA_HOME", data.string()},
                            {"XDG_RUNTIME_DIR", runtime.string()},
                            {"DISPLAY", ""},
                            {"WAYLAND_DISPLAY", ""},
                            {"VELDRA_DIAGNOSTICS", "1"}},
                           base / "start.log");
    }

    // What a start of the installed program does to settle what an update
    // left, before anything else, run here: its share of the folder's gate
    // (settling an update the folder names), then its data home's updates.
    void settle_as_a_start_does() const {
        std::error_code ec;
        auto gate = platform::FolderGate::open(root, kGateFile, ec);
        ASSERT_TRUE(gate) << ec.message();
        const auto taken = take_share_after_settling_updates(*gate, root, data, nullptr);
        ASSERT_TRUE(taken.held) << taken.error.message() << taken.refusal.value_or("");
        (void)recover_interrupted_updates(data, &*gate, root);
    }

    // What such a start must end with: its windows, and nothing said of updates.
    static void expect_start_reached_the_windows(const RunResult& start) {
        EXPECT_EQ(start.code, 0) << start.log;
        EXPECT_NE(start.log.find("WebView2"), std::string::npos) << start.log;
        EXPECT_EQ(start.log.find("Update:"), std::string::npos) << start.log;
    }

    // The relaunches noted so far, once a whole line is there: the file is
    // made before its line is written. A busy machine may take its time.
    std::string launched(std::chrono::milliseconds wait = std::chrono::milliseconds(30000)) const {
        const auto until = std::chrono::steady_clock::now() + wait;
        auto noted = [&] { return fs::exists(launches) ? read_file(launches) : ""; };
        for (std::string text = noted();; text = noted()) {
            if ((!text.empty() && text.back() == '\n') || std::chrono::steady_clock::now() >= until) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::optional<Json> last_result() const {
        auto r = read_json_file(data / "updates" / "last-result.json");
        return r ? std::optional<Json>(*r) : std::nullopt;
    }

    std::string library_integrity() const {
        sqlite3* db = nullptr;
        std::string answer;
        if (sqlite3_open_v2((data / "library" / kLibraryFile).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_exec(db, "PRAGMA integrity_check", [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) += values[0] ? values[0] : "";
                return 0;
            }, &answer, nullptr);
        }
        sqlite3_close(db);
        return answer;
    }

    // The folder's record of the update as the applier writes it: its staged
    // folder, and the new version's program file and app hash, here where
    // `new_root` (the folder, or "failed" after a rollback) holds them.
    void expect_pending_record(const std::string& text, const fs::path& new_root) const {
        const auto record = parse_json(text);
        ASSERT_TRUE(record && record->is_object()) << text;
        EXPECT_EQ(json_at(*record, {"staged"}), Json(staged.string()));
        struct stat st {};
        ASSERT_EQ(::stat((new_root / exe).c_str(), &st), 0);
        EXPECT_EQ(json_at(*record, {kPendingExeInode}), Json(static_cast<std::uint64_t>(st.st_ino)));
        EXPECT_EQ(json_at(*record, {kPendingManifest}),
                  Json(sha256_hex(read_file(new_root / "resources" / "app.manifest.json"))));
    }

    static constexpr const char* kLibraryFile = "ra-vo.sqlite";
    const std::string exe = platform::executable_name("VELDARIS");
    const std::string package_sha = sha256_hex("package zip");

    TempDir dir;
    // "launches": the stand-ins' starts without arguments (the applier's
    // relaunch); "starts": every start that goes on to the real program.
    fs::path base, root, data, staged, control, launches, starts, runtime, helper;
    UpdatePackage old_version, package;
    Json signed_release;
    Tree old_tree, new_tree;

private:
    std::string standin(const std::string& label, const std::string& version) const {
        const std::string marker = canonical_json(Json{{"version", version}});
        return "#!/bin/sh\n"
               "# Stand-in for the " + label + " program.\n"
               "if [ \"$1\" = --update-health ]; then\n"
               "  case \"$(cat '" + control.string() + "')\" in\n"
               "    healthy) printf '%s' '" + marker + "' > \"$2/healthy.part\" && mv \"$2/healthy.part\" \"$2/healthy.json\"; exit 0 ;;\n"
               "    stays) sleep 0.05; printf '%s' '" + marker + "' > \"$2/healthy.part\" && mv \"$2/healthy.part\" \"$2/healthy.json\"; exec sleep 2 ;;\n"
               "    wrong) printf '%s' '{\"version\":\"0.7.9\"}' > \"$2/healthy.json\"; exec sleep 60 ;;\n"
               "    tamper) printf '%s' '{\"new\":[\"bin\"],\"old\":[]}' > \"$2/journal.json\"; exit 0 ;;\n"
               "    hangs) exec sleep 60 ;;\n"
               "    *) exit 3 ;;\n"
               "  esac\n"
               "fi\n"
               "if [ $# -eq 0 ]; then echo \"" + label + " $VELDRA_HOME $(pwd)\" >> '" + launches.string() + "'; exit 0; fi\n"
               "echo \"" + label + " $*\" >> '" + starts.string() + "'\n"
               "exec '" + (fs::path(VELDRA_APP_DIR) / exe).string() + "' \"$@\"\n";
    }

    void make_library_database() const {
        fs::create_directories(data / "library");
        sqlite3* db = nullptr;
        sqlite3_open((data / "library" / kLibraryFile).c_str(), &db);
        // Made in one commit that does not wait on the disk: the fault matrix
        // makes one for every run of the applier, a wait takes seconds on a
        // busy machine, and no test here cuts the power.
        sqlite3_exec(db,
                     "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL; BEGIN;"
                     "CREATE TABLE tracks(id INTEGER PRIMARY KEY, title TEXT);"
                     "INSERT INTO tracks(title) VALUES ('một'), ('hai'); COMMIT;",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

}  // namespace veldra::test
