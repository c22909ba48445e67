#pragma once
// External programs (downloader, aligner, Python workers, probes) run as
// supervised children: bounded output capture, a line callback, a time-out,
// cancellation, and the whole process group ended on time-out or cancel.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/core/app_state.hpp"
#include "backend/core/cancel.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr std::size_t kWorkerStdoutCap = 20000;
inline constexpr std::size_t kWorkerStderrCap = 4000;
inline constexpr std::size_t kWorkerLineCap = 8192;
// After the program ends, how long its output may stay open (held by a
// process it left behind) before the run is ended and the pipes closed.
inline constexpr std::chrono::milliseconds kWorkerDrainGrace{1000};
// Every worker, and everything it starts, carries this variable: its value
// names the data home, the backend (id and start time) and the run, so what
// a worker leaves behind can be found wherever it went.
inline constexpr const char* kWorkerMarkVariable = "VELDRA_WORKER_MARK";

struct WorkerRun {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> current_folder;
    std::chrono::seconds timeout{0};
    std::map<std::string, std::string> environment;
    CancellationToken token;
    // Called for each standard-output line, one at a time and in order, on
    // the run's own strand of the caller's executor; it must not block.
    std::function<void(const std::string& line)> on_line;
};

// A run that started and did not end well.
struct WorkerFailure {
    std::string message;
    // {"kind","exitCode","signal","log"}
    Json detail;
};

// The failure of a run: a WorkerFailure, or a plain error ("Đã dừng." on
// cancellation, the system's text when the program cannot start).
using WorkerError = std::variant<WorkerFailure, Error>;
using WorkerResult = std::expected<std::string, WorkerError>;

// The message of either kind of failure.
std::string worker_error_message(const WorkerError& error);

// Ties the workers started from now on to the data home `home`, and kills
// what workers of an earlier backend on it left behind once that backend has
// died and a run's supervisor could not end it (a supervisor killed with
// it, say). Called at start-up, before any job runs.
void begin_worker_supervision(const std::filesystem::path& home);

// Runs one program to its end under a supervisor of its own; the
// standard-output text on success. When the run is over, nothing the program
// started is left: not in its process group, nor where it went after
// leaving it; the same when the backend ends or dies meanwhile.
asio::awaitable<WorkerResult> run_worker(WorkerRun run);

// run_worker with the worker environment, the runtime folder on PATH and the
// run's log written to `log_file` (empty, the stderr tail, or the message).
asio::awaitable<WorkerResult> run_job_process(AppState& state, const QueuedJob& job, WorkerRun run,
                                              std::filesystem::path log_file);

// PATH for job processes: the runtime folder, then the inherited PATH's
// elements; empty elements (the current folder) are left out.
std::string job_search_path(const std::filesystem::path& runtime_dir, const std::optional<std::string>& inherited);

// The twenty cache and temporary folders under `worker_root`, created, and
// "PYTHONNOUSERSITE"; fails with the first folder that cannot be made.
Result<std::map<std::string, std::string>> worker_environment(const std::filesystem::path& worker_root);

}  // namespace veldra
