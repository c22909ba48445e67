#include "backend/process/worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "backend/util/text.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/marked_processes.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Pipe = asio::posix::stream_descriptor;
using LineCallback = std::function<void(const std::string&)>;

constexpr std::string_view kStopped = "Đã dừng.";
constexpr std::string_view kTimeoutMessage = "Bộ căn quá thời gian. Mốc đã duyệt được giữ nguyên.";
constexpr std::string_view kUnfinishedMessage = "Bộ căn chưa hoàn thành. Mốc đã duyệt được giữ nguyên. ";
constexpr std::size_t kMessageTailChars = 700;
constexpr std::size_t kReadChunk = 4096;
// Far beyond any real run, and small enough that now() + it cannot overflow.
constexpr std::chrono::seconds kLongestTimeout = std::chrono::hours(24 * 365 * 10);

WorkerError plain_error(std::string_view message) { return Error{std::string(message), {}}; }

// The last `count` code points of well-formed UTF-8.
std::string_view last_chars(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    while (start > 0 && count > 0) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) --count;
    }
    return text.substr(start);
}

// The parts of a worker mark: "<home>:<backend id>:<backend start>:<run>".
struct WorkerMark {
    std::string home;
    pid_t owner = 0;
    std::uint64_t owner_start = 0;
};

std::optional<WorkerMark> parse_mark(std::string_view value) {
    std::string_view parts[4];
    for (auto& part : parts) {
        const auto colon = value.find(':');
        part = value.substr(0, colon);
        value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    }
    WorkerMark mark{std::string(parts[0])};
    const auto number = [](std::string_view text, auto& out) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return !text.empty() && ec == std::errc() && end == text.data() + text.size();
    };
    // A zero start time is one its backend failed to read: no proof of death.
    if (mark.home.empty() || !number(parts[1], mark.owner) || !number(parts[2], mark.owner_start) ||
        mark.owner <= 0 || mark.owner_start == 0) {
        return std::nullopt;
    }
    return mark;
}

// A short stable name for a data home (FNV-1a over its absolute path), so the
// mark holds no path and stays one token.
std::string home_key(const fs::path& home) {
    std::error_code ec;
    fs::path absolute = fs::weakly_canonical(fs::absolute(home, ec), ec);
    if (ec) absolute = fs::absolute(home, ec).lexically_normal();
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : absolute.string()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// This backend's part of every mark; the data home's key is "-" until
// start-up names it.
class MarkOwner {
public:
    static MarkOwner& instance() {
        static MarkOwner owner;
        return owner;
    }

    void set_home(std::string key) {
        std::lock_guard lock(mutex_);
        home_ = std::move(key);
    }

    std::string next_mark() {
        std::lock_guard lock(mutex_);
        return home_ + ":" + std::to_string(pid_) + ":" + std::to_string(start_) + ":" + std::to_string(++runs_);
    }

private:
    MarkOwner() : pid_(::getpid()), start_(platform::process_start_time(pid_).value_or(0)) {}

    std::mutex mutex_;
    std::string home_ = "-";
    const pid_t pid_;
    const std::uint64_t start_;
    std::uint64_t runs_ = 0;
};

// Kills what still carries a run's mark once the run is over, however it
// ended (the run abandoned included).
struct MarkedDescendants {
    std::string mark;
    // The worker's start: its descendants started no earlier.
    std::uint64_t since;

    MarkedDescendants(std::string m, pid_t worker)
        : mark(std::move(m)), since(platform::process_start_time(worker).value_or(0)) {}
    MarkedDescendants(const MarkedDescendants&) = delete;
    MarkedDescendants& operator=(const MarkedDescendants&) = delete;
    ~MarkedDescendants() {
        platform::kill_marked_processes(
            kWorkerMarkVariable, [this](std::string_view value) { return value == mark; }, since);
    }
};

// What one pipe leaves: its last `cap` bytes, and its lines handed on as
// they complete.
class PipeCapture {
public:
    PipeCapture(std::size_t cap, LineCallback on_line) : cap_(cap), on_line_(std::move(on_line)) {}

    void feed(std::string_view chunk) {
        kept_.append(chunk);
        if (kept_.size() > cap_) kept_.erase(0, kept_.size() - cap_);
        if (!on_line_) return;
        for (const char c : chunk) {
            if (c == '\r' || c == '\n') {
                hand_line();
            } else if (line_.size() < kWorkerLineCap) {
                line_.push_back(c);
            }
        }
    }

    // End of output: an unfinished last line still counts.
    void finish() {
        if (on_line_) hand_line();
    }

    std::string text() const { return lossy_utf8(kept_); }

private:
    void hand_line() {
        if (line_.empty()) return;
        const std::string line = lossy_utf8(line_);
        line_.clear();
        on_line_(line);
    }

    std::size_t cap_;
    LineCallback on_line_;
    std::string kept_;
    std::string line_;
};

// Set once both readers have finished; waited for any number of times, a
// wait cut short included.
class ReadersDone {
public:
    explicit ReadersDone(const asio::any_io_executor& ex) : signal_(ex, asio::steady_timer::time_point::max()) {}

    void set() {
        done_ = true;
        signal_.cancel();
    }

    asio::awaitable<void> wait() {
        if (!done_) co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

private:
    bool done_ = false;
    asio::steady_timer signal_;
};

// One started run. Everything here is touched only from the run's strand.
struct Run {
    Run(const asio::any_io_executor& ex, std::string mark, platform::ChildProcess started, WorkerRun& request)
        : descendants(std::move(mark), started.pid()),
          child(std::move(started)),
          out(ex, child.take_stdout().release()),
          err(ex, child.take_stderr().release()),
          program_end(ex, child.take_program_end_descriptor().release()),
          exit_watch(ex, child.take_exit_descriptor().release()),
          out_capture(kWorkerStdoutCap, std::move(request.on_line)),
          err_capture(kWorkerStderrCap, {}),
          readers_done(ex),
          token(request.token),
          deadline(ex) {}

    // Destroyed after the child, whose run ends first.
    MarkedDescendants descendants;
    // The run's supervisor: it ends once the run is over.
    platform::ChildProcess child;
    Pipe out;
    Pipe err;
    // Readable once the program itself has ended.
    Pipe program_end;
    Pipe exit_watch;
    PipeCapture out_capture;
    PipeCapture err_capture;
    ReadersDone readers_done;
    CancellationToken token;
    asio::steady_timer deadline;

    bool timed_out = false;
    std::optional<platform::ChildExit> exit;
    std::optional<std::string> wait_error;
};

asio::awaitable<void> read_child_pipe(Pipe& pipe, PipeCapture& capture) {
    std::array<char, kReadChunk> buffer;
    for (;;) {
        // A read error ends the output as its end does.
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        capture.feed(std::string_view(buffer.data(), n));
        if (ec) break;
    }
    capture.finish();
}

asio::awaitable<void> read_outputs(Run& run) {
    co_await (read_child_pipe(run.out, run.out_capture) && read_child_pipe(run.err, run.err_capture));
    run.readers_done.set();
}

// Waits until the descriptor polls readable: the supervisor's pidfd once the
// run is over, the program's end pipe once the program has ended.
asio::awaitable<boost::system::error_code> readable(Pipe& watch) {
    auto [ec] = co_await watch.async_wait(Pipe::wait_read, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// Asks the supervisor to end the run and waits until it has. One that has
// not ended within the limit is killed: the backend never waits for ever.
asio::awaitable<boost::system::error_code> end_run(Run& run) {
    run.child.end_run();
    asio::steady_timer limit(co_await asio::this_coro::executor, platform::kRunEndLimit);
    auto ended = co_await (readable(run.exit_watch) || limit.async_wait(asio::use_awaitable));
    if (ended.index() == 0) co_return std::get<0>(ended);
    run.child.kill_group();
    co_return co_await readable(run.exit_watch);
}

// Waits for the program's end, the token or the time-out; once the program
// has ended, gives what it left a short grace to close the output; then ends
// the run and takes the program's exit from its supervisor.
asio::awaitable<void> supervise(Run& run) {
    auto first = co_await (readable(run.program_end) || run.token.cancelled() ||
                           run.deadline.async_wait(asio::use_awaitable));
    boost::system::error_code wait_ec;
    if (first.index() == 0) {
        wait_ec = std::get<0>(first);
    } else {
        run.timed_out = first.index() == 2;
    }
    if (first.index() == 0 && !wait_ec) {
        // A process the program left behind may hold the output for ever;
        // the token and the time-out still count meanwhile.
        asio::steady_timer grace(co_await asio::this_coro::executor);
        const auto grace_end = std::chrono::steady_clock::now() + kWorkerDrainGrace;
        const bool deadline_first = run.deadline.expiry() < grace_end;
        grace.expires_at(deadline_first ? run.deadline.expiry() : grace_end);
        auto drained = co_await (run.readers_done.wait() || grace.async_wait(asio::use_awaitable) ||
                                 run.token.cancelled());
        if (drained.index() == 1 && deadline_first) run.timed_out = true;
    }

    const auto end_ec = co_await end_run(run);
    if (!wait_ec) wait_ec = end_ec;
    std::error_code peek_ec;
    if (!wait_ec) {
        run.exit = run.child.peek_exit(peek_ec);
        if (!peek_ec && !run.exit) peek_ec = std::make_error_code(std::errc::no_child_process);
    }
    if (wait_ec || peek_ec) run.wait_error = wait_ec ? wait_ec.message() : platform::error_text(peek_ec);

    // Nothing of the run holds the output now, unless its supervisor had to
    // be killed: then the output is given up after the grace.
    asio::steady_timer grace(co_await asio::this_coro::executor, kWorkerDrainGrace);
    co_await (run.readers_done.wait() || grace.async_wait(asio::use_awaitable));
    boost::system::error_code ignored;
    run.out.close(ignored);
    run.err.close(ignored);
}

asio::awaitable<platform::ChildStart> start(platform::ChildCommand command) {
    Mailbox<std::shared_ptr<platform::ChildStart>> mailbox(co_await asio::this_coro::executor);
    platform::start_child_async(std::move(command), [send = mailbox.sender()](platform::ChildStart started) {
        send(std::make_shared<platform::ChildStart>(std::move(started)));
    });
    auto started = co_await mailbox.receive();
    co_return std::move(*started);
}

WorkerFailure failure_of(const Run& run, const std::string& err_text) {
    // A death by signal reads as 128 + the signal's number, as a shell
    // reports it; "signal" in the detail stays null all the same.
    const std::int32_t code = run.exit->signal ? 128 + run.exit->signal : static_cast<std::int32_t>(run.exit->code);
    std::string kind;
    std::string message;
    if (run.timed_out) {
        kind = "worker_timeout";
        message = kTimeoutMessage;
    } else {
        // The access-violation, heap-corruption and stack-buffer codes of a
        // native crash elsewhere; here a crash is a signal.
        const bool native_code = code == static_cast<std::int32_t>(0xC0000005u) ||
                                 code == static_cast<std::int32_t>(0xC0000374u) ||
                                 code == static_cast<std::int32_t>(0xC0000409u);
        const bool native = native_code || run.exit->signal != 0 ||
                            err_text.find("Fatal Python error") != std::string::npos ||
                            err_text.find("Windows fatal exception") != std::string::npos;
        kind = native ? "native_runtime_fault" : "worker_failed";
        message = std::string(kUnfinishedMessage) + std::string(last_chars(err_text, kMessageTailChars));
    }
    return WorkerFailure{std::move(message),
                         Json{{"kind", kind}, {"exitCode", code}, {"signal", nullptr}, {"log", err_text}}};
}

// The run itself, on a strand of its own: the readers, the supervisor and
// the line callback never run at the same time.
asio::awaitable<WorkerResult> supervised_run(WorkerRun request) {
    const auto ex = co_await asio::this_coro::executor;
    platform::ChildCommand command{request.program, request.arguments, request.current_folder,
                                   {{"PYTHONNOUSERSITE", "1"}, {"OMP_NUM_THREADS", "2"}, {"OPENBLAS_NUM_THREADS", "1"}}};
    for (const auto& [name, value] : request.environment) command.environment.insert_or_assign(name, value);
    std::string mark = MarkOwner::instance().next_mark();
    command.environment.insert_or_assign(kWorkerMarkVariable, mark);
    command.supervised = true;
    auto started = co_await start(std::move(command));
    if (!started) co_return std::unexpected(plain_error(platform::error_text(started.error())));

    Run run(ex, std::move(mark), std::move(*started), request);
    run.deadline.expires_after(std::clamp(request.timeout, std::chrono::seconds(0), kLongestTimeout));
    co_await (read_outputs(run) && supervise(run));

    if (run.wait_error) co_return std::unexpected(plain_error(*run.wait_error));
    // The supervisor has ended: collecting it cannot block.
    run.child.reap();
    const std::string out_text = run.out_capture.text();
    const std::string err_text = run.err_capture.text();
    if (run.token.is_cancelled()) co_return std::unexpected(plain_error(kStopped));
    if (!run.timed_out && run.exit->signal == 0 && run.exit->code == 0) co_return out_text;
    co_return std::unexpected(WorkerError{failure_of(run, err_text)});
}

}  // namespace

std::string worker_error_message(const WorkerError& error) {
    return std::visit([](const auto& e) { return e.message; }, error);
}

void begin_worker_supervision(const fs::path& home) {
    std::string key = home_key(home);
    MarkOwner::instance().set_home(key);
    // A mark whose backend still runs belongs to that backend, even on this
    // data home; only a dead one's (gone, ended, or its id now another
    // process's) are strays.
    platform::kill_marked_processes(kWorkerMarkVariable, [&key](std::string_view value) {
        const auto mark = parse_mark(value);
        return mark && mark->home == key && platform::process_start_time(mark->owner) != mark->owner_start;
    });
}

asio::awaitable<WorkerResult> run_worker(WorkerRun run) {
    if (run.token.is_cancelled()) co_return std::unexpected(plain_error(kStopped));
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, supervised_run(std::move(run)), asio::use_awaitable);
}

std::string job_search_path(const fs::path& runtime_dir, const std::optional<std::string>& inherited) {
    std::string path = runtime_dir.string();
    std::string_view rest = inherited ? std::string_view(*inherited) : std::string_view();
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const auto element = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (element.empty()) continue;
        path += ':';
        path += element;
    }
    return path;
}

asio::awaitable<WorkerResult> run_job_process(AppState& state, const QueuedJob& job, WorkerRun run,
                                              fs::path log_file) {
    // Everything needed from `state` and `job` is taken before the first wait.
    auto prepared = worker_environment(state.library / "worker");
    if (!prepared) co_return std::unexpected(WorkerError{std::move(prepared.error())});
    auto environment = std::move(*prepared);
    environment.insert_or_assign("PATH", job_search_path(state.runtime_dir, platform::env_raw("PATH")));
    for (auto& [name, value] : run.environment) environment.insert_or_assign(name, std::move(value));
    run.environment = std::move(environment);
    run.token = job.token;

    auto result = co_await run_worker(std::move(run));

    std::string log;
    if (!result) {
        const auto* failure = std::get_if<WorkerFailure>(&result.error());
        log = failure ? text_or_empty(failure->detail, "log") : worker_error_message(result.error());
    }
    // The log is a courtesy; a run's outcome does not depend on it. The
    // worker may have left anything at its name, or swapped its folder for a
    // link: the log is never written through either. A folder at its name,
    // or no work folder at all, means no log.
    const fs::path folder = log_file.has_parent_path() ? log_file.parent_path() : fs::path(".");
    (void)platform::replace_file_in_folder(folder, log_file.filename().string(), log);
    co_return result;
}

Result<std::map<std::string, std::string>> worker_environment(const fs::path& worker_root) {
    static constexpr std::pair<const char*, const char*> kFolders[] = {
        {"TEMP", "temp"},
        {"TMP", "temp"},
        {"TMPDIR", "temp"},
        {"XDG_CACHE_HOME", "cache"},
        {"HF_HOME", "cache/huggingface"},
        {"HF_HUB_CACHE", "cache/huggingface/hub"},
        {"TORCH_HOME", "cache/torch"},
        {"PADDLE_HOME", "cache/paddle"},
        {"PADDLEOCR_HOME", "cache/paddleocr"},
        {"MPLCONFIGDIR", "cache/matplotlib"},
        {"NUMBA_CACHE_DIR", "cache/numba"},
        {"CUDA_CACHE_PATH", "cache/cuda"},
        {"CUPY_CACHE_DIR", "cache/cupy"},
        {"TRITON_CACHE_DIR", "cache/triton"},
        {"PIP_CACHE_DIR", "cache/pip"},
        {"PYTHONPYCACHEPREFIX", "cache/pycache"},
        {"HOME", "home"},
        {"USERPROFILE", "home"},
        {"APPDATA", "home/AppData/Roaming"},
        {"LOCALAPPDATA", "home/AppData/Local"},
    };
    std::map<std::string, std::string> environment;
    for (const auto& [name, sub] : kFolders) {
        const fs::path folder = worker_root / sub;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(Error{platform::error_text(ec), {folder.string()}});
        environment.emplace(name, lossy_utf8(folder.string()));
    }
    environment.emplace("PYTHONNOUSERSITE", "1");
    return environment;
}

}  // namespace veldra
