/*
 * Prepares, but does not start, a portable-worker run for one engine job. It first requires a
 * delivery configuration, then awaits the install job, which yields the installed pack folder and
 * the device it settled on. It then fills a WorkerRun with the pack's interpreter, the worker
 * script, the request file and that device, under the worker environment. The caller receives the
 * run and the device together.
 */
#include "backend/ai/worker_start.hpp"

#include <chrono>

#include "backend/ai/install_job.hpp"

namespace veldra {

namespace {

// One whole engine run, on the slowest device it may get.
constexpr auto kWorkerTimeout = std::chrono::seconds(7200);

}  // namespace

boost::asio::awaitable<Result<AiWorkerStart>> start_ai_worker(std::shared_ptr<AiManager> manager,
                                                              std::filesystem::path request_file,
                                                              std::string device_preference, CancellationToken token) {
    if (!manager->delivery()) co_return fail("Chưa có cấu hình bộ AI.");
    auto install = co_await run_ai_install_job(manager, std::move(device_preference), token);
    if (!install) co_return fail(std::move(install.error()));

    auto environment = worker_environment(manager->worker_root());
    if (!environment) co_return fail(std::move(environment.error()));
    // insert_or_assign overrides any value the environment already carries, so Python dumps
    // tracebacks on fatal crashes.
    environment->insert_or_assign("PYTHONFAULTHANDLER", "1");

    const auto engine = install->folder / "engine";
    AiWorkerStart start;
    start.run.program = install->folder / kAiInterpreter;
    start.run.arguments = {(engine / "ai" / "portable_worker.py").string(),
                           "--root",
                           engine.string(),
                           "--request",
                           request_file.string(),
                           "--device",
                           install->device};
    // Runs inside engine, unlike the probe, which runs in the pack folder.
    start.run.current_folder = engine;
    start.run.timeout = kWorkerTimeout;
    start.run.environment = std::move(*environment);
    start.run.token = std::move(token);
    // The device is moved only after the argument list has copied it; moving it earlier would pass
    // an empty device argument.
    start.device = std::move(install->device);
    co_return start;
}

}  // namespace veldra
