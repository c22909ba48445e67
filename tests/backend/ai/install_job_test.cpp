// The install job's refusals that need no pack.
#include <gtest/gtest.h>

#include "backend/ai/install_job.hpp"
#include "backend/ai/ai_fixture.hpp"

namespace veldra {
namespace {

TEST(AiInstallJob, ADeliveryWhoseArchivesShareADigestIsRefusedBeforeAnyDownload) {
    test::AiFixture f;
    const std::string blob = "same bytes";
    Json core = test::served_artifact(f.server, "/core.zip", blob);
    Json model = test::served_artifact(f.server, "/model.zip", blob);
    f.deliver(Json{{"revision", "r1"}, {"artifacts", {{"core", core}, {"model", model}}}});
    auto result = test::run_to_end(run_ai_install_job(f.manager, "cpu", CancellationToken()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Thiếu phiên bản bộ AI.");
    EXPECT_EQ(f.server.request_count(), 0u);
    const Json status = f.manager->ai_status_snapshot();
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["error"], "Thiếu phiên bản bộ AI.");
}

TEST(AiInstallJob, WithoutADeliveryRecordNothingStarts) {
    test::AiFixture f;
    auto result = test::run_to_end(run_ai_install_job(f.manager, "auto", CancellationToken()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Chưa có cấu hình bộ AI.");
}

TEST(AiInstallJob, ACancelledWaitForTheLockLeavesTheStatusAlone) {
    test::AiFixture f;
    CancellationToken cancelled;
    cancelled.cancel();
    const Json before = f.manager->ai_status_snapshot();
    auto result = test::run_to_end(run_ai_install_job(f.manager, "cpu", cancelled));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Đã dừng.");
    EXPECT_EQ(f.manager->ai_status_snapshot(), before);
}

}  // namespace
}  // namespace veldra
