// The "/api/updates" routes through the router.
#include <gtest/gtest.h>

#include "backend/api/router.hpp"
#include "backend/api/test_server.hpp"
#include "backend/updates/release_fixture.hpp"
#include "backend/updates/update_app.hpp"
#include "support/artifact_server.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

// Members are built in declaration order, so the key and feed exist before `u` points its release
// service at the feed, and `u` exists before the server builds its router from `u.app.state`. They
// are torn down in reverse, so the server stops before `UpdateApp`'s destructor cancels work.
class UpdateRoutes : public ::testing::Test {
protected:
    // Every action request goes through here as a JSON POST with the `x-ra-vo` header and an empty
    // object body, so a refusal seen below comes from the route, not from a malformed request.
    Reply post(std::string_view target) {
        return fetch(server.port(), http::verb::post, target,
                     {{"x-ra-vo", "1"}, {http::field::content_type, "application/json"}}, "{}");
    }
    // Reads the controller's snapshot directly rather than over HTTP, so route replies can be
    // compared against the real state.
    Json status() const { return u.controller->update_status_snapshot(); }

    SigningKey key;
    ArtifactServer feed;
    UpdateApp u{std::chrono::seconds(60), service_at(feed.url(""), key)};
    TestServer server{build_router(u.app.state)};
};

TEST_F(UpdateRoutes, StatusCheckAndCancel) {
    // The GET route answers 200 with a body equal to the snapshot.
    const Reply got = fetch(server.port(), http::verb::get, "/api/updates");
    EXPECT_EQ(got.status, 200u);
    EXPECT_TRUE(json_equal(*parse_json(got.body), status()));

    // The feed answers nothing, so the check stays running until cancelled.
    feed.put("/api/releases/stable", "{}");
    // The path gets a body, and the script then makes the feed send headers and stall.
    feed.script("/api/releases/stable", {{.stall_after_headers = true}});
    const Reply started = post("/api/updates/check");
    EXPECT_EQ(started.status, 200u);
    EXPECT_EQ(parse_json(started.body)->value("status", ""), "checking");

    // A second check while one is running is refused with a 400 and an error, not queued or
    // merged.
    const Reply again = post("/api/updates/check");
    EXPECT_EQ(again.status, 400u);
    EXPECT_EQ(parse_json(again.body)->value("error", ""), "Đang xử lý cập nhật.");

    // Waiting for the one feed request makes the cancel below hit a check that is in flight, not
    // one still starting.
    ASSERT_TRUE(eventually([&] { return feed.request_count() == 1; }));
    EXPECT_EQ(post("/api/updates/cancel").status, 200u);
    // The cancel reply comes back before the check has wound down, so the status is polled until
    // it reaches "check-error" with the stopped message.
    ASSERT_TRUE(eventually([&] { return status().value("status", "") == "check-error"; }));
    EXPECT_EQ(status()["error"], "Đã dừng kiểm tra.");
    // Nothing running: cancel still answers with the status.
    const Reply idle = post("/api/updates/cancel");
    EXPECT_EQ(idle.status, 200u);
    EXPECT_TRUE(json_equal(*parse_json(idle.body), status()));
}

TEST_F(UpdateRoutes, InstallRefusedWithoutACheckedRelease) {
    // Nothing is staged in this test, so install is refused at once with a 400.
    const Reply reply = post("/api/updates/install");
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(parse_json(reply.body)->value("error", ""), "Hãy kiểm tra phiên bản trước.");
}

TEST_F(UpdateRoutes, InstallAppliesAStagedUpdateThenTheGateCloses) {
    // `stage()` leaves status "ready"; with playback not paused, the install is refused and the
    // status stays "ready".
    u.stage();
    u.set_playback("paused", false);
    const Reply unsafe = post("/api/updates/install");
    EXPECT_EQ(unsafe.status, 400u);
    EXPECT_EQ(parse_json(unsafe.body)->value("error", ""), "Tạm dừng phát và chờ căn AI xong để cập nhật.");
    EXPECT_EQ(status().value("status", ""), "ready");

    u.set_playback("paused", true);
    // Stdout is captured because applying is announced there as a line containing
    // `"type":"apply_update"`.
    testing::internal::CaptureStdout();
    const Reply applied = post("/api/updates/install");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(applied.status, 200u);
    EXPECT_EQ(parse_json(applied.body)->value("status", ""), "applying");
    EXPECT_NE(out.find("\"type\":\"apply_update\""), std::string::npos);

    // Once applying, any further install is refused, while GET keeps answering 200.
    const Reply gated = post("/api/updates/install");
    EXPECT_EQ(gated.status, 400u);
    EXPECT_EQ(parse_json(gated.body)->value("error", ""), "Đang cập nhật và mở lại.");
    EXPECT_EQ(fetch(server.port(), http::verb::get, "/api/updates").status, 200u);
}

TEST_F(UpdateRoutes, OtherActionsAreNotFound) {
    // Targets are an unknown action, an extra segment, a trailing slash and a different case. Each
    // gets a 404 with an empty body, so action matching is exact and case sensitive.
    for (const char* target : {"/api/updates/apply", "/api/updates/check/now", "/api/updates/", "/api/updates/Check"}) {
        const Reply reply = post(target);
        EXPECT_EQ(reply.status, 404u) << target;
        EXPECT_EQ(reply.body, "") << target;
    }
    // No request reached the feed and the status is still "idle", so none of these targets started
    // a check.
    EXPECT_EQ(feed.request_count(), 0u);
    EXPECT_EQ(status().value("status", ""), "idle");
}

// A copy that cannot hold its share of the application folder says why in
// its status from the start and after a check, and every install, staged or
// not, is refused with that reason before anything is handed to the shell.
TEST(UpdateRefusal, ACopyWithoutAShareSaysWhyAndInstallsNothing) {
    const std::string why = "no share here";
    // There is no release service here; only the refusal reason is set.
    UpdateControllerOptions options{std::nullopt};
    options.install_refusal = why;
    UpdateApp u(options);
    TestServer server{build_router(u.app.state)};
    // The reason shows in the status before any check or install.
    EXPECT_EQ(u.status()["error"], why);
    u.set_playback("paused", true);
    for (const bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "not staged");
        // The staged pass shows the refusal still wins over a "ready" update.
        if (staged) u.stage();
        testing::internal::CaptureStdout();
        const Reply reply = fetch(server.port(), http::verb::post, "/api/updates/install",
                                  {{"x-ra-vo", "1"}, {http::field::content_type, "application/json"}}, "{}");
        // Empty stdout shows that no apply message was sent.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(parse_json(reply.body)->value("error", ""), why);
        EXPECT_EQ(u.status()["error"], why);
        EXPECT_NE(u.status().value("status", ""), "applying");
    }
    // A check clears the error it finds; the reason stays, another error shows.
    u.controller->patch_update_status(Json{{"error", nullptr}, {"status", "checking"}});
    EXPECT_EQ(u.status()["error"], why);
    // A fresh error replaces the reason in the status.
    u.controller->patch_update_status(Json{{"error", "feed down"}, {"status", "check-error"}});
    EXPECT_EQ(u.status()["error"], "feed down");
    // An install asked for puts the reason back.
    EXPECT_EQ(fetch(server.port(), http::verb::post, "/api/updates/install",
                    {{"x-ra-vo", "1"}, {http::field::content_type, "application/json"}}, "{}")
                  .status,
              400u);
    // After the refused install, the status carries the reason again.
    EXPECT_EQ(u.status()["error"], why);
}

}  // namespace
}  // namespace veldra::test
