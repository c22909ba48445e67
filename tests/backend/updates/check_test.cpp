// The release check against a feed served on this computer.
#include <gtest/gtest.h>

#include "backend/updates/release_fixture.hpp"
#include "support/artifact_server.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

using namespace std::chrono_literals;

// Path the local server serves the feed on, and the request target the test expects the check to
// use.
constexpr const char* kFeed = "/api/releases/stable";

// Wires a local ArtifactServer, a signing key and a release service pointing at that server into
// an update controller. Members are built in declaration order, so the server exists before
// `service` reads its URL, and `service` exists before the controller is made from it.
class ReleaseCheck : public ::testing::Test {
protected:
    ReleaseCheck() {
        // The checks these tests start are awaited on other threads, and this two-thread pool is
        // the one handed to the controller for that blocking work.
        controller->set_blocking_pool(pool);
    }
    ~ReleaseCheck() override {
        // Cancelling first lets a check that is still stalled on the server end, so the join below
        // can return.
        controller->cancel_update_operation();
        // Joining here, in the destructor body, waits for pool work before the controller, server
        // and folder members are destroyed.
        pool->join();
    }

    // Runs one check to its end; the status it left.
    Json check() {
        EXPECT_OK(controller->start_update_check());
        // Any status other than "checking" counts as the end, whether it is success or failure.
        // The check gets up to 10 s.
        EXPECT_TRUE(eventually([&] { return status().value("status", "") != "checking"; }, 10s));
        return status();
    }
    Json status() const { return controller->update_status_snapshot(); }
    std::string feed_text(const std::string& version) const {
        // The body is signed with the fixture key and serialised canonically. Its signature
        // verifies as served, and any edit to the text breaks it.
        return canonical_json(signed_record(key, release_fields(service, version)));
    }

    TempDir dir;
    SigningKey key;
    ArtifactServer server;
    ReleaseService service = service_at(server.url(""), key);
    std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
    std::shared_ptr<UpdateController> controller =
        new_update_controller(dir / "app", dir.path(), UpdateControllerOptions{service});
};

TEST_F(ReleaseCheck, FeedAnswers) {
    const std::string newer = feed_text("1.0.0");
    std::string at_limit = newer;
    // Trailing spaces keep the JSON valid, so `at_limit` is exactly kReleaseFeedLimit bytes and
    // still parses. `past_limit` is one byte more.
    at_limit.append(kReleaseFeedLimit - newer.size(), ' ');
    const std::string past_limit = at_limit + " ";
    const std::string too_large = "Thông tin cập nhật quá lớn.";
    std::string tampered = newer;
    // Swaps the signed byte count in the text without re-signing, so the record parses but its
    // signature no longer matches. The 12 is the length of "\"bytes\":1000".
    tampered.replace(tampered.find("\"bytes\":1000"), 12, "\"bytes\":1001");

    struct Case {
        const char* name;
        std::string body;
        ArtifactStep step;
        std::string status;
        Json error;  // null when none
    };
    // A default `{}` step serves the body as is. "announced" sends a length past the limit, while
    // "counted" sends no length, so the limit must be enforced while reading. A null error accepts
    // any string.
    const std::vector<Case> cases = {
        {"newer", newer, {}, "available", nullptr},
        {"same version", feed_text("0.7.0"), {}, "current", nullptr},
        {"older", feed_text("0.6.99"), {}, "current", nullptr},
        {"404", newer, {.status = 404}, "check-error", platform::http_status_error(404, server.url(kFeed))},
        {"503", newer, {.status = 503}, "check-error", platform::http_status_error(503, server.url(kFeed))},
        {"131072 bytes", at_limit, {}, "available", nullptr},
        {"131073 bytes announced", past_limit, {}, "check-error", too_large},
        {"131073 bytes counted", past_limit, {.without_length = true}, "check-error", too_large},
        {"value changed", tampered, {}, "check-error", "Chữ ký bản cập nhật không hợp lệ."},
        {"not JSON", "<html>", {}, "check-error", nullptr},
    };
    for (const auto& c : cases) {
        // Each case starts from a stored release, which "current" clears.
        controller->set_verified_release(Json{{"old", true}});
        server.put(kFeed, c.body);
        // Each check gets exactly one scripted step, which replaces the previous case's script.
        server.script(kFeed, {c.step});
        const Json after = check();
        EXPECT_EQ(after.value("status", ""), c.status) << c.name << " " << after.dump();
        if (c.status == "check-error") {
            EXPECT_TRUE(after["error"].is_string()) << c.name;
            if (!c.error.is_null()) EXPECT_EQ(after["error"], c.error) << c.name;
            // A failed check must leave the stored release exactly as it was, marker included.
            EXPECT_TRUE(json_equal(*controller->verified_release(), Json{{"old", true}})) << c.name;
            continue;
        }
        EXPECT_TRUE(after["error"].is_null()) << c.name;
        EXPECT_TRUE(after["checkedAt"].is_number_unsigned()) << c.name;
        if (c.status == "available") {
            auto record = parse_json(c.body);
            // The status exposes only the record's "signed" part, while the controller keeps the
            // whole signed record.
            EXPECT_TRUE(json_equal(after["release"], (*record)["signed"])) << c.name;
            EXPECT_TRUE(json_equal(*controller->verified_release(), *record)) << c.name;
        } else {
            EXPECT_TRUE(after["release"].is_null()) << c.name;
            // A "current" answer clears the stored release, so no stale newer release lingers.
            EXPECT_FALSE(controller->verified_release()) << c.name;
        }
    }
    // One request per check, as the updater.
    const auto requests = server.requests();
    // Failing cases count too, so no case may retry the request or skip it.
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests.front().target, kFeed);
    EXPECT_EQ(requests.front().headers.at("user-agent"), std::string("VELDARIS/") + kAppVersion);
}

TEST_F(ReleaseCheck, FailureKeepsThePreviousRelease) {
    server.put(kFeed, feed_text("1.0.0"));
    const Json found = check();
    ASSERT_EQ(found.value("status", ""), "available");

    server.script(kFeed, {{.status = 503}});
    const Json failed = check();
    EXPECT_EQ(failed.value("status", ""), "check-error");
    // `checkedAt` stays at the last successful check, because the failed check does not update it.
    EXPECT_EQ(failed["checkedAt"], found["checkedAt"]);
    EXPECT_TRUE(json_equal(failed["release"], found["release"]));
    EXPECT_TRUE(controller->verified_release());
}

TEST_F(ReleaseCheck, CancelStopsTheCheck) {
    server.put(kFeed, feed_text("1.0.0"));
    server.script(kFeed, {{.stall_after_headers = true}});
    ASSERT_OK(controller->start_update_check());
    // Waiting for the request to reach the stalled server makes the cancel land mid-transfer, not
    // before the request is sent.
    ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }));
    controller->cancel_update_operation();
    ASSERT_TRUE(eventually([&] { return status().value("status", "") == "check-error"; }));
    EXPECT_EQ(status()["error"], "Đã dừng kiểm tra.");
    EXPECT_TRUE(status()["release"].is_null());
    // The operation is over: the next one may begin.
    EXPECT_OK(controller->begin_update_operation());
}

TEST_F(ReleaseCheck, FeedRequestHasAnOverallTimeLimit) {
    server.put(kFeed, feed_text("1.0.0"));
    server.script(kFeed, {{.stall_after_headers = true}});
    auto client = update_http_client();
    ASSERT_OK(client);
    const auto started = std::chrono::steady_clock::now();
    // The default token is never cancelled, so only the 300 ms limit can end a body that stalls
    // after its headers.
    auto body = fetch_release_feed(*client, server.url(kFeed), CancellationToken(), 300ms);
    EXPECT_EQ(error_of(body), "operation timed out after 300 ms");
    // A generous bound that still shows the limit covers the whole request, not just the wait for
    // headers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ReleaseCheckUnconfigured, EndsAsCheckError) {
    TempDir dir;
    auto pool = std::make_shared<boost::asio::thread_pool>(1);
    // No release service is configured, so the check fails without any network request.
    auto controller = new_update_controller(dir / "app", dir.path(), UpdateControllerOptions{std::nullopt});
    controller->set_blocking_pool(pool);
    ASSERT_OK(controller->start_update_check());
    ASSERT_TRUE(eventually([&] { return controller->update_status_snapshot().value("status", "") == "check-error"; }));
    EXPECT_EQ(controller->update_status_snapshot()["error"], kUpdatesNotConfigured);
    // No fixture owns this pool, so the test joins it itself before the controller and the folder
    // go away.
    pool->join();
}

}  // namespace
}  // namespace veldra::test
