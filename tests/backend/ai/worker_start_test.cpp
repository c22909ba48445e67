// The portable worker's run built over an installed pack, and the failures
// that stop it before any run exists.
#include "backend/ai/worker_start.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/ai/install_job.hpp"
#include "backend/util/files.hpp"
#include "backend/ai/ai_fixture.hpp"
#include "support/result_checks.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture reuses AiFixture's server, manager, dir and pack. `token` stands for the
// cancellation of the job that asks for the worker.
struct WorkerStartFixture : test::AiFixture {
    CancellationToken token;
    // The constructor writes this file, so the start has a real request path to pass to the
    // worker.
    fs::path request = dir / "jobs" / "j1" / "request.json";

    // A delivery whose pack is installed in full, so no archive is fetched.
    WorkerStartFixture() {
        const Json core = test::served_artifact(server, "/core.zip", "core archive");
        const Json model = test::served_artifact(server, "/model.zip", "model archive");
        deliver(Json{{"revision", "r1"}, {"artifacts", {{"core", core}, {"model", model}}}});
        // installed.json repeats the delivered revision and both artifacts' sha256 values, so the
        // pack counts as installed and nothing is downloaded.
        EXPECT_OK(write_json_atomic(pack / "installed.json",
                                    Json{{"revision", "r1"}, {"core", core["sha256"]}, {"model", model["sha256"]}}));
        // The pack needs an interpreter at kAiInterpreter; this one exits with status 0.
        test::write_sh(pack / kAiInterpreter, "exit 0\n");
        test::write_file(pack / "engine" / "ai" / "portable_worker.py", "");
        test::write_file(request, "{}");
    }

    // The start_ai_worker coroutine is driven to completion by test::run_to_end. The device
    // preference defaults to "cpu".
    Result<AiWorkerStart> start(const std::string& preference = "cpu") {
        return test::run_to_end(start_ai_worker(manager, request, preference, token));
    }
};

TEST(AiWorkerStart, TheRunIsBuiltOverTheInstalledPack) {
    WorkerStartFixture f;
    auto started = f.start("cpu");
    ASSERT_OK(started);
    // No request reaching the server shows that the installed pack was used as is.
    EXPECT_EQ(f.server.request_count(), 0u);
    EXPECT_EQ(started->device, "cpu");

    const WorkerRun& run = started->run;
    const fs::path engine = f.pack / "engine";
    EXPECT_EQ(run.program, f.pack / "python" / "bin" / "python3");
    // The script comes first, then the engine root, the request file and the chosen device.
    EXPECT_EQ(run.arguments, (std::vector<std::string>{(engine / "ai" / "portable_worker.py").string(), "--root",
                                                       engine.string(), "--request", f.request.string(), "--device",
                                                       "cpu"}));
    EXPECT_EQ(run.current_folder, std::optional<fs::path>(engine));
    EXPECT_EQ(run.timeout, 7200s);
    // The expected environment is worker_environment for dir/worker plus PYTHONFAULTHANDLER=1.
    // Comparing the whole map also catches any extra variable.
    auto expected_environment = worker_environment(f.dir / "worker");
    ASSERT_OK(expected_environment);
    expected_environment->emplace("PYTHONFAULTHANDLER", "1");
    EXPECT_EQ(run.environment, *expected_environment);
    EXPECT_FALSE(run.on_line);
    // The run stops with the job that asked for it.
    EXPECT_FALSE(run.token.is_cancelled());
    // Cancelling the job's token must reach the run's token, so the two are linked rather than
    // copied.
    f.token.cancel();
    EXPECT_TRUE(run.token.is_cancelled());
}

TEST(AiWorkerStart, FailuresComeBackWithoutARun) {
    struct Case {
        const char* name;
        std::function<void(WorkerStartFixture&)> arrange;
        // The message, worked out on the arranged fixture before the start.
        std::function<std::string(WorkerStartFixture&)> message;
    };
    const std::vector<Case> cases = {
        {"no delivery record", [](WorkerStartFixture& f) { f.manager->set_delivery(nullptr); },
         [](WorkerStartFixture&) { return std::string("Chưa có cấu hình bộ AI."); }},
        {"a cancelled token", [](WorkerStartFixture& f) { f.token.cancel(); },
         [](WorkerStartFixture&) { return std::string("Đã dừng."); }},
        {"the install fails",
         [](WorkerStartFixture& f) {
             Json record = f.manager->delivery()->record;
             record["revision"] = "Not A Revision";
             // Redelivering the record with this revision makes the install step fail.
             f.deliver(record);
         },
         [](WorkerStartFixture& f) {
             // The expected text comes from running the install job itself, so the test never
             // hard-codes it. "<installed>" can never equal an error, so the case fails if the
             // install succeeds.
             auto install = test::run_to_end(run_ai_install_job(f.manager, "cpu", CancellationToken()));
             return install ? std::string("<installed>") : install.error().message;
         }},
        {"the worker folders cannot be made", [](WorkerStartFixture& f) { test::write_file(f.dir / "worker", "file"); },
         [](WorkerStartFixture& f) { return test::error_of(worker_environment(f.dir / "worker")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fixture, so no arrangement carries over into the next case.
        WorkerStartFixture f;
        c.arrange(f);
        // The message is worked out after arranging but before the start, so the start cannot
        // alter what is expected.
        const std::string message = c.message(f);
        auto started = f.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, message);
        // No failure may fetch anything from the server.
        EXPECT_EQ(f.server.request_count(), 0u);
    }
}

}  // namespace
}  // namespace veldra
