/*
 * Runs the pack's probe script as a worker process and turns its captured output into JSON.
 * run_ai_probe builds the run from the manager's worker environment and the pack folder, awaits
 * run_worker, then passes the whole output to read_probe_output. That function scans it line by
 * line for the first line starting with the marker and parses the rest of that line. Every failure
 * comes back as a WorkerError.
 */
#include "backend/ai/probe.hpp"

namespace veldra {

Result<Json> read_probe_output(std::string_view output) {
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // For "a\nVELDRA_PROBE:{}", the first pass takes "a" and keeps "VELDRA_PROBE:{}". The
        // second pass finds no newline, so it takes the whole remainder and empties output, ending
        // the loop.
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        // A line ended by "\r\n" loses its '\r', so CRLF output still parses.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(kProbeMarker)) {
            auto value = parse_json(line.substr(kProbeMarker.size()));
            // The first marked line decides the result: if its JSON fails to parse, later marked
            // lines are not tried.
            if (!value) return fail(std::move(value.error()));
            return *value;
        }
    }
    return fail("Bộ AI chưa vượt qua kiểm tra khởi động.");
}

boost::asio::awaitable<std::expected<Json, WorkerError>> run_ai_probe(const AiManager& manager,
                                                                      std::filesystem::path pack, std::string device,
                                                                      CancellationToken token) {
    auto environment = worker_environment(manager.worker_root());
    if (!environment) co_return std::unexpected(WorkerError(std::move(environment.error())));
    const auto engine = pack / "engine";
    WorkerRun run;
    run.program = pack / kAiInterpreter;
    run.arguments = {(engine / "ai" / "probe.py").string(), "--root", engine.string(), "--device", device};
    run.current_folder = pack;
    run.timeout = std::chrono::seconds(180);
    run.environment = std::move(*environment);
    run.token = std::move(token);
    auto output = co_await run_worker(std::move(run));
    if (!output) co_return std::unexpected(std::move(output.error()));
    auto result = read_probe_output(*output);
    if (!result) co_return std::unexpected(WorkerError(std::move(result.error())));
    co_return std::move(*result);
}

}  // namespace veldra
