// The backend as the shell's child, played by small shell scripts: how it is
// started, what it receives, and how it is told to stop and collected.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "main/desktop/backend_child.hpp"
#include "main/desktop/shell_values.hpp"
#include "support/standins.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veldra::test::eventually;
using veldra::test::process_gone;
using veldra::test::read_file;
using veldra::test::TempDir;
using veldra::test::write_file;

constexpr std::string_view kShutdown = "{\"type\":\"shutdown\"}\n";

// Records what it was started with, says one thing on each output, then
// copies its whole standard input to a file and ends.
constexpr std::string_view kRecorder = R"SH(#!/bin/sh
out="$VELDRA_TEST_OUT"
printf '%s\n' "$@" > "$out/args"
pwd -P > "$out/cwd"
printf '%s\n' "$VELDRA_APP_ROOT" "$VELDRA_NATIVE_BRIDGE" "$VELDRA_VERSION" "$VELDRA_APP_HASH" \
  "${VELDRA_HOME-unset}" "$VELDRA_TEST_INHERITED" > "$out/env"
echo "from the backend" >&2
echo 'VELDRA_RPC:{"type":"ready"}'
cat > "$out/stdin.part"
mv "$out/stdin.part" "$out/stdin"
)SH";

// Ignores its input and never ends on its own, with a grandchild in its group.
constexpr std::string_view kStubborn = R"SH(#!/bin/sh
sleep 1000 &
echo "$$ $!" > "$VELDRA_TEST_OUT/pids.part"
mv "$VELDRA_TEST_OUT/pids.part" "$VELDRA_TEST_OUT/pids"
wait
)SH";

constexpr std::string_view kQuick = "#!/bin/sh\nexit 3\n";

class BackendChildTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // As in the shell: writing to a backend that has gone must not kill it.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void SetUp() override {
        fs::create_directories(app);
        fs::create_directories(out);
        fs::create_directories(logs);
    }

    fs::path script(std::string_view name, std::string_view text) {
        const fs::path path = temp / "bin" / name;
        write_file(path, text);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::map<std::string, std::string> environment() {
        auto env = backend_child_environment(app, "hash-1", "profile", "/home/u/profile", std::nullopt);
        env["VELDRA_TEST_OUT"] = out.string();
        return env;
    }

    Result<BackendStart> spawn(std::string_view text) {
        return spawn_backend_child(script("veldaris", text), app, environment(), log);
    }

    // Hands a started child to the host as the shell does.
    void hold(BackendStart& start) {
        host.stdin_fd = std::move(start.input);
        host.child.emplace(std::move(start.child));
    }

    static std::string read_all(const platform::UniqueFd& fd) {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    TempDir temp;
    const fs::path app = temp / "app folder";
    const fs::path out = temp / "out";
    const fs::path logs = temp / "logs";
    const fs::path log = logs / "server.log";
    Host host;
};

TEST_F(BackendChildTest, StartsInTheApplicationFolderWithItsEnvironment) {
    ::setenv("VELDRA_TEST_INHERITED", "inherited", 1);
    auto start = spawn(kRecorder);
    ::unsetenv("VELDRA_TEST_INHERITED");
    ASSERT_TRUE(start.has_value()) << start.error().message;
    ASSERT_TRUE(start->input);
    ASSERT_TRUE(start->output);
    const platform::UniqueFd output = std::move(start->output);
    hold(*start);
    shutdown_backend_child(host, 10s);

    EXPECT_EQ(read_file(out / "args"), "--backend\n");
    EXPECT_EQ(read_file(out / "cwd"), fs::canonical(app).string() + "\n");
    EXPECT_EQ(read_file(out / "env"), app.string() + "\nstdio\n0.7.0\nhash-1\n/home/u/profile\ninherited\n");
    EXPECT_EQ(read_all(output), "VELDRA_RPC:{\"type\":\"ready\"}\n");
}

TEST_F(BackendChildTest, AppendsStandardErrorToTheLog) {
    write_file(log, "earlier run\n");
    auto start = spawn(kRecorder);
    ASSERT_TRUE(start.has_value()) << start.error().message;
    hold(*start);
    shutdown_backend_child(host, 10s);
    EXPECT_EQ(read_file(log), "earlier run\nfrom the backend\n");
}

TEST_F(BackendChildTest, CreatesAMissingLog) {
    auto start = spawn(kRecorder);
    ASSERT_TRUE(start.has_value()) << start.error().message;
    hold(*start);
    shutdown_backend_child(host, 10s);
    EXPECT_EQ(read_file(log), "from the backend\n");
}

TEST_F(BackendChildTest, SendsExactlyOneShutdownLineAndClosesTheInput) {
    auto start = spawn(kRecorder);
    ASSERT_TRUE(start.has_value()) << start.error().message;
    hold(*start);
    constexpr auto kLimit = 10s;
    const auto began = std::chrono::steady_clock::now();
    shutdown_backend_child(host, kLimit);
    // The recorder ends at the end of its input: no waiting for the limit,
    // which a recorder whose input stayed open would last until.
    EXPECT_LT(std::chrono::steady_clock::now() - began, kLimit);
    const std::string received = read_file(out / "stdin");
    EXPECT_EQ(received, kShutdown);
    EXPECT_EQ(received.size(), 20u);
    EXPECT_FALSE(host.stdin_fd);
    EXPECT_FALSE(host.child.has_value());
    // Nothing more goes out once the input is closed.
    host.write_line("late\n");
    shutdown_backend_child(host, 10s);
}

TEST_F(BackendChildTest, WriteLineReachesTheBackendBeforeTheShutdown) {
    auto start = spawn(kRecorder);
    ASSERT_TRUE(start.has_value()) << start.error().message;
    hold(*start);
    host.write_line("{\"error\":\"x\",\"type\":\"update-error\"}\n");
    host.write_line(std::string(200000, 'y') + "\n");  // more than a pipe holds
    shutdown_backend_child(host, 10s);
    EXPECT_EQ(read_file(out / "stdin"),
              "{\"error\":\"x\",\"type\":\"update-error\"}\n" + std::string(200000, 'y') + "\n" +
                  std::string(kShutdown));
}

TEST_F(BackendChildTest, KillsABackendThatDoesNotStopAfterTheLimit) {
    auto start = spawn(kStubborn);
    ASSERT_TRUE(start.has_value()) << start.error().message;
    hold(*start);
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "pids"); }));
    int pid = 0, grandchild = 0;
    {
        std::istringstream pids(read_file(out / "pids"));
        pids >> pid >> grandchild;
    }
    ASSERT_GT(pid, 0);
    ASSERT_GT(grandchild, 0);

    const auto began = std::chrono::steady_clock::now();
    shutdown_backend_child(host, 300ms);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 300ms);
    // One that kept to the default 4 s limit, or never killed, takes 4 s at
    // least.
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(process_gone(pid));
    // The whole group goes.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    EXPECT_FALSE(host.child.has_value());
}

TEST_F(BackendChildTest, ReturnsAtOnceForABackendAlreadyGone) {
    auto start = spawn(kQuick);
    ASSERT_TRUE(start.has_value()) << start.error().message;
    hold(*start);
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return host.child->peek_exit(ec).has_value();
    }));
    const pid_t pid = host.child->pid();
    constexpr auto kLimit = 10s;
    const auto began = std::chrono::steady_clock::now();
    shutdown_backend_child(host, kLimit);  // its input has no reader left: the write fails quietly
    // Waited for, it would have taken the whole limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, kLimit);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(host.child.has_value());
}

TEST_F(BackendChildTest, ShutdownWithoutABackendDoesNothing) {
    constexpr auto kLimit = 10s;
    const auto began = std::chrono::steady_clock::now();
    shutdown_backend_child(host, kLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kLimit);
    host.write_line("nothing to write to\n");
}

TEST_F(BackendChildTest, AMissingLogFolderFailsWithTheSystemsText) {
    auto start =
        spawn_backend_child(script("veldaris", kRecorder), app, environment(), temp / "missing" / "server.log");
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error().message, std::error_code(ENOENT, std::system_category()).message());
    EXPECT_EQ(start.error().message, "No such file or directory");
    EXPECT_FALSE(fs::exists(out / "args"));
}

TEST_F(BackendChildTest, StartFailuresCarryTheSystemsText) {
    auto missing = spawn_backend_child(temp / "bin" / "nothing", app, environment(), log);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory");

    write_file(temp / "bin" / "plain", "#!/bin/sh\n");
    auto not_executable = spawn_backend_child(temp / "bin" / "plain", app, environment(), log);
    ASSERT_FALSE(not_executable.has_value());
    EXPECT_EQ(not_executable.error().message, "Permission denied");

    auto no_folder = spawn_backend_child(script("veldaris", kRecorder), temp / "gone", environment(), log);
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().message, "No such file or directory");
    EXPECT_FALSE(fs::exists(out / "args"));
}

}  // namespace
}  // namespace veldra::desktop
