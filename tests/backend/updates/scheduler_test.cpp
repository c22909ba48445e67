// The automatic release checks: when they run at all, and that they end
// with the backend.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>

#include "backend/core/bridge.hpp"
#include "backend/updates/release_fixture.hpp"
#include "backend/updates/update_app.hpp"
#include "support/artifact_server.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

using namespace std::chrono_literals;

// Runs the scheduler on an io_context of its own; whether it ended within `timeout`.
bool scheduler_ends(UpdateApp& u, std::chrono::milliseconds timeout) {
    // The scheduler runs on an io_context of its own. The completion handler sets `ended` whether
    // the coroutine returned or threw.
    asio::io_context io;
    auto state = u.app.state;
    std::atomic<bool> ended = false;
    asio::co_spawn(io, schedule_update_checks(state), [&](std::exception_ptr) { ended = true; });
    std::thread runner([&] { io.run(); });
    // Shutdown is cancelled even after a timeout, so a scheduler still running ends and
    // `runner.join()` returns.
    const bool in_time = eventually([&] { return ended.load(); }, timeout);
    u.app.state->shutdown.cancel();
    runner.join();
    return in_time;
}

class UpdateScheduler : public ::testing::Test {
protected:
    // Clears the variable even if a test fails before unsetting it, so the setting cannot reach
    // other tests.
    ~UpdateScheduler() override { ::unsetenv("VELDRA_DISABLE_UPDATE_CHECK"); }
    SigningKey key;
    ArtifactServer feed;
};

TEST_F(UpdateScheduler, DoesNotRunWhenDisabledOrUnconfigured) {
    ::setenv("VELDRA_DISABLE_UPDATE_CHECK", "", 1);
    UpdateApp disabled(60s, service_at(feed.url(""), key));
    EXPECT_TRUE(scheduler_ends(disabled, 500ms));
    ::unsetenv("VELDRA_DISABLE_UPDATE_CHECK");
    // This app has no release service at all.
    UpdateApp unconfigured;
    EXPECT_TRUE(scheduler_ends(unconfigured, 500ms));
    EXPECT_EQ(feed.request_count(), 0u);
    EXPECT_EQ(disabled.controller->update_status_snapshot().value("status", ""), "idle");
}

TEST_F(UpdateScheduler, ChecksAfterStartAndEndsOnShutdown) {
    UpdateApp u(60s, service_at(feed.url(""), key));
    asio::io_context io;
    auto state = u.app.state;
    std::atomic<bool> ended = false;
    asio::co_spawn(io, schedule_update_checks(state), [&](std::exception_ptr) { ended = true; });
    std::thread runner([&] { io.run(); });
    // The first automatic check comes on its own after start, within 6 seconds.
    EXPECT_TRUE(eventually([&] { return feed.request_count() == 1; }, 6s));
    // The feed holds nothing at the release path here, so that check ends in "check-error".
    EXPECT_TRUE(eventually([&] { return u.status().value("status", "") == "check-error"; }));
    u.app.state->shutdown.cancel();
    EXPECT_TRUE(eventually([&] { return ended.load(); }, 10s));
    runner.join();
    // Exactly one request shows that no second check ran before shutdown ended the scheduler.
    EXPECT_EQ(feed.request_count(), 1u);
}

}  // namespace
}  // namespace veldra::test
