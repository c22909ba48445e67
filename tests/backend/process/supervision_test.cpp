// Start-up's sweep of what workers of a killed backend left behind: only
// marks of this data home whose backend is dead are strays.
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "backend/process/stray_processes.hpp"
#include "backend/process/worker_fixture.hpp"
#include "platform/child_process.hpp"
#include "platform/marked_processes.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

using namespace std::chrono_literals;

// The mark a worker started now carries.
std::string current_mark() {
    // Runs a worker that prints its mark variable. A failed run returns "", which splits into one
    // part and so fails the size assertions below.
    TempDir dir;
    WorkerRun run;
    run.program = sh_script(dir, "w.sh", "printf %s \"$VELDRA_WORKER_MARK\"\n");
    run.timeout = 30s;
    auto result = run_now(std::move(run));
    return result ? *result : "";
}

// "<home>:<backend>:<start>:<run>" split at its colons.
std::vector<std::string> parts_of(const std::string& mark) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Each colon ends a part, and the remainder is the last part. So "a:b::c" gives
    // {"a","b","","c"}, and a string without a colon stays whole.
    for (std::size_t colon; (colon = mark.find(':', at)) != std::string::npos; at = colon + 1) {
        parts.push_back(mark.substr(at, colon - at));
    }
    parts.push_back(mark.substr(at));
    return parts;
}

// Throws instead of returning an empty child, so callers can use the process directly. The
// exception fails the test.
platform::ChildProcess start(platform::ChildCommand command) {
    auto child = platform::start_child(std::move(command));
    if (!child) throw std::runtime_error("start failed");
    return std::move(*child);
}

TEST(WorkerSupervision, StartUpKillsOnlyStraysOfADeadBackendOnItsDataHome) {
    TempDir home, other_home;
    // The home path is unique to this test, so StrayGuard and stray_alive only ever touch the
    // sleepers started below.
    const std::string token = home.path().string();
    StrayGuard guard{token};
    // Supervision is begun on the other home first, only to capture a mark with a different home
    // part. The second call makes home the current one.
    begin_worker_supervision(other_home.path());
    const auto other = parts_of(current_mark());
    begin_worker_supervision(home.path());
    const std::string own_mark = current_mark();
    const auto own = parts_of(own_mark);
    ASSERT_EQ(own.size(), 4u) << own_mark;
    ASSERT_EQ(other.size(), 4u);
    ASSERT_NE(own[0], other[0]);
    // The second part of a mark is this backend's process id, and the third is its start time,
    // used below.
    ASSERT_EQ(own[1], std::to_string(::getpid()));

    // A backend that has ended and been collected...
    auto ended = start(platform::ChildCommand{"/bin/true"});
    const std::string gone = std::to_string(ended.pid());
    // The child is collected, so its id names no live process when the marks below claim it as
    // their backend.
    ASSERT_FALSE(ended.reap());
    // ...and one that has ended and not been collected yet.
    platform::ChildCommand waiting{"/bin/sh", {"-c", "read x"}};
    waiting.stdin_pipe = true;
    auto zombie = start(std::move(waiting));
    const auto zombie_start = platform::process_start_time(zombie.pid());
    ASSERT_TRUE(zombie_start);
    zombie.take_stdin().reset();
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return zombie.peek_exit(ec).has_value();
    }));

    struct Case {
        const char* name;
        std::optional<std::string> mark;
        bool killed;
    };
    // This pairs the live backend's id with a start time one higher. The id then reads as reused
    // by another process, so the backend counts as dead.
    const std::string self_start_plus_one = std::to_string(std::stoull(own[2]) + 1);
    const std::vector<Case> cases = {
        {"its backend is gone", own[0] + ":" + gone + ":1:1", true},
        {"its backend's id is another process's now", own[0] + ":" + own[1] + ":" + self_start_plus_one + ":1", true},
        {"its backend ended, not yet collected",
         own[0] + ":" + std::to_string(zombie.pid()) + ":" + std::to_string(*zombie_start) + ":1", true},
        {"its backend still runs", own_mark, false},
        {"another data home's", other[0] + ":" + gone + ":1:1", false},
        {"not a mark", "stray", false},
        {"a backend id that is no number", own[0] + ":x:1:1", false},
        {"no mark", std::nullopt, false},
    };
    std::vector<platform::ChildProcess> children;
    for (const auto& c : cases) {
        platform::ChildCommand sleeper{"/bin/sleep", {"600"}};
        // Every sleeper carries the token, so the guard kills whatever survives even if an
        // assertion stops the test early.
        sleeper.environment[kStrayVariable] = token;
        if (c.mark) sleeper.environment[kWorkerMarkVariable] = *c.mark;
        children.push_back(start(std::move(sleeper)));
    }
    for (auto& child : children) ASSERT_TRUE(stray_alive(child.pid(), token));

    // Calling begin_worker_supervision again on the same home performs the start-up sweep over the
    // sleepers just started.
    begin_worker_supervision(home.path());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::error_code ec;
        if (cases[i].killed) {
            // Killed sleepers must show SIGKILL within 2 seconds. The survivors are checked alive
            // and then killed by the test itself.
            ASSERT_TRUE(eventually([&] { return children[i].peek_exit(ec).has_value(); }, 2s));
            EXPECT_EQ(children[i].peek_exit(ec)->signal, SIGKILL);
        } else {
            EXPECT_TRUE(stray_alive(children[i].pid(), token));
            children[i].kill_group();
        }
        // Left to their parent to collect.
        EXPECT_FALSE(children[i].reap());
    }
}

}  // namespace
}  // namespace veldra::test
