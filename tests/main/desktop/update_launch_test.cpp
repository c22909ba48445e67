// Handing a staged update to the helper: the checks before anything is
// copied, the detached start and the wait for "helper-ready", with a
// stand-in helper that reports how it was started.
#include "main/desktop/update_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "backend/updates/release_fixture.hpp"
#include "backend/util/files.hpp"
#include "support/descriptor_probe.hpp"
#include "support/standins.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::SigningKey;
using test::TempDir;
using test::write_file;

// Writes "helper-run.json" (arguments, descriptors, session, death signal,
// where its standard streams go, whether a marker was there at its start)
// beside itself, then does what `B` says: "stderr" text, "ready_after"
// seconds before writing the marker, "exit" code; without "exit" it waits
// like the real applier until it is killed.
const std::string kHelperScript = std::string(R"PY(#!/usr/bin/python3
import ctypes, json, os, sys, time
B = %B%
)PY") + test::kOpenDescriptorsPython + R"PY(
here = os.path.dirname(os.path.abspath(sys.argv[0]))
death = ctypes.c_int(-1)
ctypes.CDLL(None, use_errno=True).prctl(2, ctypes.byref(death), 0, 0, 0)
info = {"args": sys.argv[1:], "fds": open_fds, "pid": os.getpid(), "leader": os.getsid(0) == os.getpid(),
        "deathSignal": death.value, "stdin": os.readlink("/proc/self/fd/0"),
        "stdout": os.readlink("/proc/self/fd/1"), "stderr": os.readlink("/proc/self/fd/2"),
        "markerAtStart": os.path.lexists(os.path.join(here, "helper-ready"))}
with open(os.path.join(here, "helper-run.json.part"), "w") as f:
    json.dump(info, f)
os.rename(os.path.join(here, "helper-run.json.part"), os.path.join(here, "helper-run.json"))
sys.stderr.write(B.get("stderr", "")); sys.stderr.flush()
if "ready_after" in B:
    time.sleep(B["ready_after"])
    with open(os.path.join(here, "helper-ready"), "w") as f:
        f.write("ready")
if "exit" in B:
    sys.exit(B["exit"])
time.sleep(120)
)PY";

const SigningKey* release_key() {
    static const std::unique_ptr<SigningKey> key = [] {
        const std::string path = VELDRA_TEST_RELEASE_KEY;
        return path.empty() ? nullptr : std::make_unique<SigningKey>(path);
    }();
    return key.get();
}

// An application folder, a data home with one staged update of 0.10.0
// signed by this build's release service, and a stand-in program to copy.
class UpdateLaunchTest : public testing::Test {
public:
    TempDir dir;
    fs::path app = dir / "app";
    fs::path data = dir / "data";
    fs::path staged = data / "updates" / "install-1";
    fs::path program = dir / "program";
    fs::path helper = staged / "update-helper";

    void SetUp() override {
        if (!release_key()) GTEST_SKIP() << "the build names a release service of its own";
        fs::create_directories(app);
        fs::create_directories(staged / "stage");
        write_job(app, data);
        write_release(*release_key(), "0.10.0");
        set_helper(Json::object({{"ready_after", 0}}));
    }

    void TearDown() override {
        // A helper that was left running belongs to this process until reaped.
        auto run = helper_run();
        if (!run) return;
        const pid_t pid = (*run)["pid"].get<pid_t>();
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void write_job(const fs::path& root, const fs::path& home, const fs::path& where = {}) {
        const fs::path folder = where.empty() ? staged : where;
        write_file(folder / "job.json",
                   Json{{"root", root.string()}, {"data", home.string()}, {"previousExe", "VELDARIS"}}.dump());
    }

    void write_release(const SigningKey& key, const std::string& version, const fs::path& where = {}) {
        const fs::path folder = where.empty() ? staged : where;
        const Json fields = test::release_fields(*built_in_release_service(), version);
        write_file(folder / "release.json", test::signed_record(key, fields).dump());
    }

    void set_helper(const Json& behaviour) {
        std::string text = kHelperScript;
        text.replace(text.find("%B%"), 3, behaviour.dump());
        write_file(program, text);
        ::chmod(program.c_str(), 0644);
    }

    UpdateLaunch launch() const {
        UpdateLaunch l;
        l.app_folder = app;
        l.data_home = data;
        l.program = program;
        l.shell_pid = 4242;
        l.backend_pid = 4343;
        return l;
    }

    std::optional<Json> helper_run() const {
        auto run = read_json_file(staged / "helper-run.json");
        if (!run) return std::nullopt;
        return *run;
    }
};

TEST_F(UpdateLaunchTest, StartsACopyOfTheProgramDetachedAndWaitsForItsMarker) {
    // A descriptor of ours without close-on-exec must not reach the helper.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    write_file(staged / "helper.log", "earlier\n");
    set_helper(Json::object({{"stderr", "checked\n"}, {"ready_after", 0.2}}));
    // Spelled with a "." so a tidied-up path would show.
    const std::string job = (data / "updates" / "." / "install-1").string();

    auto result = launch_update_helper(job, launch());
    ::close(stray);
    ASSERT_TRUE(result) << result.error().full();

    EXPECT_EQ(read_file(helper), read_file(program));
    EXPECT_EQ(fs::status(helper).permissions(), static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(staged / "update-helper.part"));
    auto run = helper_run();
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["args"], Json::array({"--apply-update", job, "4242", "4343"}));
    EXPECT_EQ((*run)["fds"], Json::array({0, 1, 2}));
    EXPECT_EQ((*run)["leader"], true);
    EXPECT_EQ((*run)["deathSignal"], 0);
    EXPECT_EQ((*run)["stdin"], "/dev/null");
    EXPECT_EQ((*run)["stdout"], "/dev/null");
    EXPECT_EQ((*run)["stderr"], fs::canonical(staged / "helper.log").string());
    EXPECT_EQ(read_file(staged / "helper.log"), "earlier\nchecked\n");
    // Success leaves it running: it waits for the shell to end.
    EXPECT_FALSE(test::process_gone((*run)["pid"].get<int>()));
}

TEST_F(UpdateLaunchTest, ReplacesAnEarlierHelperWithoutWritingIntoIt) {
    // The earlier file may still be running: its bytes must stay as they were.
    write_file(helper, "earlier helper");
    fs::create_hard_link(helper, dir / "earlier");

    ASSERT_TRUE(launch_update_helper(staged.string(), launch()));
    EXPECT_EQ(read_file(dir / "earlier"), "earlier helper");
    EXPECT_EQ(read_file(helper), read_file(program));
}

// A program the toolkit starts while the copy runs must not inherit the
// half-written helper open for writing ("Text file busy" at the helper's
// start). The program comes through a pipe here, so the copy can be held
// halfway and its descriptors looked at.
TEST_F(UpdateLaunchTest, CopiesTheHelperThroughDescriptorsNoChildInherits) {
    const std::string bytes = read_file(program);
    fs::remove(program);
    ASSERT_EQ(::mkfifo(program.c_str(), 0600), 0);
    // A copy that gives up early closes its end: a write then fails, not kills.
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path part = fs::canonical(staged) / "update-helper.part";
    // Every descriptor of ours on the helper being written.
    auto on_part = [&] {
        std::vector<int> fds;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
            std::error_code gone;
            if (fs::read_symlink(entry.path(), gone) == part) fds.push_back(std::stoi(entry.path().filename()));
        }
        return fds;
    };
    auto write_some = [](int fd, std::string_view text) {
        return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };

    std::optional<Status> result;
    std::thread launching([&] { result = launch_update_helper(staged.string(), launch()); });
    int writer = -1;
    test::eventually([&] {
        writer = ::open(program.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    });
    if (writer >= 0) ::fcntl(writer, F_SETFL, 0);
    const std::size_t half = bytes.size() / 2;
    const bool first_half = write_some(writer, std::string_view(bytes).substr(0, half));
    const bool opened = first_half && test::eventually([&] { return !on_part().empty(); });
    std::vector<int> open_for_copy = on_part();
    std::vector<int> inheritable;
    for (int fd : open_for_copy) {
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inheritable.push_back(fd);
    }
    const bool second_half = write_some(writer, std::string_view(bytes).substr(half));
    if (writer >= 0) ::close(writer);
    launching.join();

    EXPECT_TRUE(opened) << "the copy never opened its target";
    EXPECT_TRUE(inheritable.empty()) << "descriptors a child would inherit: " << ::testing::PrintToString(inheritable);
    EXPECT_TRUE(second_half);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().full();
    EXPECT_EQ(read_file(helper), bytes);
    EXPECT_EQ(fs::status(helper).permissions(), static_cast<fs::perms>(0755));
}

TEST_F(UpdateLaunchTest, RefusesBeforeCopyingAnything) {
    struct Case {
        const char* name;
        // Prepares the tree and gives the folder to hand over.
        std::function<fs::path(UpdateLaunchTest&)> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a staged folder outside updates",
         [](UpdateLaunchTest& t) {
             fs::rename(t.staged, t.data / "install-2");
             return t.data / "install-2";
         },
         "Thư mục cập nhật không hợp lệ."},
        {"a staged folder given as a link",
         [](UpdateLaunchTest& t) {
             fs::create_directory_symlink(t.staged, t.data / "updates" / "install-link");
             return t.data / "updates" / "install-link";
         },
         "Thư mục cập nhật không an toàn."},
        {"a job naming a copy of the application folder",
         [](UpdateLaunchTest& t) {
             fs::create_directories(t.dir / "app-copy");
             t.write_job(t.dir / "app-copy", t.data);
             return t.staged;
         },
         kWrongUpdateFolder},
        {"a job staged in another data home",
         [](UpdateLaunchTest& t) {
             const fs::path other = t.dir / "other-data" / "updates" / "install-1";
             fs::create_directories(other / "stage");
             t.write_job(t.app, t.dir / "other-data", other);
             t.write_release(*release_key(), "0.10.0", other);
             return other;
         },
         kWrongUpdateFolder},
        {"a record signed with another key",
         [](UpdateLaunchTest& t) {
             t.write_release(SigningKey(), "0.10.0");
             return t.staged;
         },
         "Chữ ký bản cập nhật không hợp lệ."},
        {"the running version",
         [](UpdateLaunchTest& t) {
             t.write_release(*release_key(), "0.7.0");
             return t.staged;
         },
         kNoDowngrade},
        {"an older version",
         [](UpdateLaunchTest& t) {
             t.write_release(*release_key(), "0.6.99");
             return t.staged;
         },
         kNoDowngrade},
        {"no release record",
         [](UpdateLaunchTest& t) {
             fs::remove(t.staged / "release.json");
             return t.staged;
         },
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fs::remove_all(dir.path());
        SetUp();
        const fs::path folder = c.prepare(*this);
        auto result = launch_update_helper(folder.string(), launch());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_FALSE(fs::exists(folder / "update-helper"));
        EXPECT_FALSE(helper_run());
    }
}

TEST_F(UpdateLaunchTest, AProgramThatCannotRunFailsWithTheSystemsText) {
    struct Case {
        const char* name;
        std::function<void(UpdateLaunchTest&)> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no program", [](UpdateLaunchTest& t) { fs::remove(t.program); }, "No such file or directory"},
        {"not a program", [](UpdateLaunchTest& t) { write_file(t.program, "plain text"); }, "Exec format error"},
        {"a folder in the helper's place",
         [](UpdateLaunchTest& t) { fs::create_directories(t.helper / "x"); }, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fs::remove_all(dir.path());
        SetUp();
        c.prepare(*this);
        auto result = launch_update_helper(staged.string(), launch());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_FALSE(fs::exists(staged / "update-helper.part"));
    }
}

TEST_F(UpdateLaunchTest, AHelperThatEndsBeforeItsMarkerFailsAtOnce) {
    // As the applier does when its package check fails: its reason in the log.
    set_helper(Json::object({{"stderr", "Update: Thiếu thư mục stage.\n"}, {"exit", 1}}));
    fs::remove_all(staged / "stage");
    const auto start = std::chrono::steady_clock::now();
    auto result = launch_update_helper(staged.string(), launch());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kHelperEnded);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(read_file(staged / "helper.log"), "Update: Thiếu thư mục stage.\n");
    ASSERT_TRUE(helper_run());
    EXPECT_TRUE(test::process_gone((*helper_run())["pid"].get<int>()));
}

TEST_F(UpdateLaunchTest, AMarkerLeftByAnEarlierTryDoesNotCount) {
    write_file(staged / kHelperReady, "ready");
    set_helper(Json::object({{"exit", 1}}));
    auto result = launch_update_helper(staged.string(), launch());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kHelperEnded);
    EXPECT_EQ((*helper_run())["markerAtStart"], false);
}

TEST_F(UpdateLaunchTest, AHelperThatNeverGetsReadyIsKilledAtTheLimit) {
    set_helper(Json::object());
    UpdateLaunch l = launch();
    l.ready_limit = 2s;
    const auto start = std::chrono::steady_clock::now();
    auto result = launch_update_helper(staged.string(), l);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kHelperNotReady);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(helper_run());
    EXPECT_TRUE(test::process_gone((*helper_run())["pid"].get<int>()));
}

TEST_F(UpdateLaunchTest, AMarkerWrittenInTheLastIntervalCounts) {
    // The limit passes while the launch sleeps; the marker came before it.
    set_helper(Json::object({{"ready_after", 0.3}}));
    UpdateLaunch l = launch();
    l.ready_limit = 1s;
    l.poll_interval = 3s;
    auto result = launch_update_helper(staged.string(), l);
    EXPECT_TRUE(result) << result.error().full();
}

}  // namespace
}  // namespace veldra::desktop
