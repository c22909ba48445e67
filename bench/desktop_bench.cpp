// The desktop program from a user's launch to the main window's page having
// loaded, and the shell's own memory then and a little later.
//   desktop_bench [--runs=10]
// Needs a display and a session bus, e.g.
//   xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- desktop_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "bench_library.hpp"
#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"
#include "e2e/harness/page_probe.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace veldra;
using namespace veldra::test;
using namespace std::chrono_literals;
using veldra::bench::Clock;
using veldra::bench::percentile;
using veldra::bench::status_kb;
namespace fs = std::filesystem;

// Reads the whole /proc/<pid>/<name> file. If the process has gone or the file cannot be opened,
// the stream fails and the result is an empty string.
std::string proc_text(int pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Gathers the direct children listed by each thread in /proc/<pid>/task. The error_code makes a
// vanished process yield an empty list instead of throwing.
std::vector<int> children_of(int pid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (int child; children >> child;) out.push_back(child);
    }
    return out;
}

// cmdline holds the arguments separated and ended by NULs. The explicit length 11 keeps both
// embedded NULs, which a plain literal would cut at the first one. The match is any argument after
// argv[0] that equals --backend exactly.
bool is_backend(int pid) {
    return proc_text(pid, "cmdline").find(std::string("\0--backend\0", 11)) != std::string::npos;
}

// Looks only at direct children of the shell and returns -1 when none has the --backend argument.
int backend_child(int shell) {
    for (int pid : children_of(shell)) {
        if (is_backend(pid)) return pid;
    }
    return -1;
}

// The browser's helpers anywhere under the shell (a sandbox launcher may sit
// between), the backend and its own children left out.
std::vector<int> webkit_helpers(int shell) {
    // A depth-first walk driven by a stack. `continue` skips the backend before its children are
    // pushed, so its whole subtree is left out. Other processes are searched through even when
    // they are not helpers.
    std::vector<int> out;
    std::vector<int> pending = children_of(shell);
    while (!pending.empty()) {
        const int pid = pending.back();
        pending.pop_back();
        if (is_backend(pid)) continue;
        const auto cmdline = proc_text(pid, "cmdline");
        // argv0 is the file name part of the first NUL-separated argument, matched against the two
        // helper names by prefix.
        const auto argv0 = fs::path(cmdline.substr(0, cmdline.find('\0'))).filename().string();
        if (argv0.starts_with("WebKitWebProcess") || argv0.starts_with("WebKitNetworkProcess")) out.push_back(pid);
        for (int child : children_of(pid)) pending.push_back(child);
    }
    return out;
}

// Proportional share of resident memory: unlike VmRSS, pages the helpers
// share with one another are counted once.
long pss_kb(int pid) {
    // Returns the kB figure after "Pss:" in smaps_rollup, or 0 when the file or the line is
    // missing.
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
    }
    return 0;
}

bool process_gone(int pid) {
    // kill with signal 0 only checks that the process exists. A zombie still passes that check, so
    // the process state is read as well.
    if (::kill(pid, 0) != 0) return true;
    const auto stat = proc_text(pid, "stat");
    // The state letter comes two characters after the last ')'. The last one is used because the
    // command name in parentheses may itself contain ')'. In "123 (x) Z ..." the character at
    // close+2 is 'Z'.
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Parses the number after "name=" in a request line, or returns -1 when the name is absent. With
// "/loaded?ms=812&epoch=..." and "ms" it gives 812.
long query_long(const std::string& line, const std::string& name) {
    const auto at = line.find(name + "=");
    return at == std::string::npos ? -1 : std::atol(line.c_str() + at + name.size() + 1);
}

// All memory figures are in kB, as read from /proc.
struct MemorySample {
    long shell_rss = 0, shell_hwm = 0;
    long helpers_rss = 0, helpers_pss = 0;
    int helpers = 0;
    long backend_rss = 0;
};

// backend_rss stays 0 when no backend child was found (backend <= 0).
MemorySample sample_memory(int shell, int backend) {
    MemorySample m;
    m.shell_rss = status_kb(shell, "VmRSS");
    m.shell_hwm = status_kb(shell, "VmHWM");
    for (int pid : webkit_helpers(shell)) {
        m.helpers_rss += status_kb(pid, "VmRSS");
        m.helpers_pss += pss_kb(pid);
        ++m.helpers;
    }
    if (backend > 0) m.backend_rss = status_kb(backend, "VmRSS");
    return m;
}

// Each time is in ms since `start`. -1 means "not seen", and column() drops negative values from
// the summaries.
struct Run {
    double backend_ms = -1;   // the backend child seen under the shell
    double api_ms = -1;       // /api/state first answers 200
    double helper_ms = -1;    // the first WebKit helper seen under the shell
    double engine_ms = -1;    // /api/state says engineConnected
    double load_ms = -1;      // the main page's load report arrived
    double page_ms = -1;      // the page's own clock: navigation start to load
    double delivery_ms = -1;  // the page's wall clock at load to the report's arrival
    MemorySample at_load, later;
    int exit_code = -1;
};

// Polls /api/state until the engine page is attached; the times since
// `start` of its first answer and of the attachment.
void watch_engine(std::uint16_t port, Clock::time_point start, Clock::time_point give_up, std::atomic<double>& api,
                  std::atomic<double>& engine, const std::atomic<bool>& stop) {
    // Polls every 10 ms, so both times can be up to about 10 ms late. `api` is set only by the
    // first 200 answer, while `engine` is set once and ends the loop.
    while (!stop && Clock::now() < give_up) {
        try {
            const auto reply = http_request(port, "GET", "/api/state");
            const double ms = ms_between(start, Clock::now());
            if (reply.status == 200 && api < 0) api = ms;
            if (reply.status == 200 && reply.json().value("engineConnected", false)) {
                engine = ms;
                return;
            }
        } catch (const std::exception&) {
            // Not listening yet.
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Each run gets a fresh home folder, runtime folder and port. The listener is cleared so a load
// report from an earlier run cannot match. `error` gathers notes even when a run is returned.
// nullopt means only that no load report arrived.
std::optional<Run> run_once(const AppFolder& app, test::RequestLog& listener, std::string& error) {
    TempDir home;
    TempDir runtime;
    const std::uint16_t port = free_port();
    const EnvChanges env = desktop_environment(home.path(), port, runtime.path());
    listener.clear();
    Run run;
    std::atomic<double> api_ms{-1};
    std::atomic<double> engine_ms{-1};
    std::atomic<bool> stop_engine{false};

    // The wall-clock and steady-clock starts are taken together so a steady-clock instant can be
    // turned into wall time below, where it is compared with the page's Date.now().
    const auto wall_start = std::chrono::system_clock::now();
    const auto start = Clock::now();
    BackendProcess shell(app.executable(), {}, env);
    const auto give_up = start + 60s;
    // The watcher runs alongside the loop below and reports through the atomics. It shares the
    // same 60 s deadline.
    std::thread engine_watch([&] { watch_engine(port, start, give_up, api_ms, engine_ms, stop_engine); });

    int backend = -1;
    std::optional<test::RequestLog::Request> loaded;
    // Each pass looks for the backend and the first helper, then waits briefly for the load
    // report. The loop ends early if the shell has exited.
    while (Clock::now() < give_up && !loaded) {
        // The assignment sits inside the condition. Once the backend has been found, `backend < 0`
        // is false and the lookup is skipped on later passes.
        if (backend < 0 && (backend = backend_child(shell.pid())) > 0) run.backend_ms = ms_between(start, Clock::now());
        if (run.helper_ms < 0 && !webkit_helpers(shell.pid()).empty()) run.helper_ms = ms_between(start, Clock::now());
        // Keeps the shell's output pipes drained.
        shell.stderr_text();
        if (shell.wait_exit(0ms)) break;
        // Until the backend appears, the wait is only 1 ms, so its appearance time is polled more
        // finely.
        loaded = listener.wait_for("/loaded", backend < 0 ? 1ms : 5ms);
    }
    if (loaded) {
        run.at_load = sample_memory(shell.pid(), backend);
        // Uses the arrival time the listener recorded, not the moment this loop noticed it.
        run.load_ms = ms_between(start, loaded->at);
        run.page_ms = static_cast<double>(query_long(loaded->line, "ms"));
        const long epoch = query_long(loaded->line, "epoch");
        // Date.now() counts ms since the Unix epoch, which is also the epoch of system_clock, so
        // the value converts directly.
        const auto page_at_load = std::chrono::system_clock::time_point(std::chrono::milliseconds(epoch));
        // The arrival is moved onto the wall clock as wall_start plus the steady time elapsed.
        // Example: the page reports a wall time 1000 ms after wall_start and the report arrives
        // 1012 ms after start, so delivery is 12 ms.
        const auto arrival_wall = wall_start + (loaded->at - start);
        run.delivery_ms = std::chrono::duration<double, std::milli>(arrival_wall - page_at_load).count();
        // The second sample is taken 2 s after the report arrived, and the shell's output is
        // drained while waiting.
        const auto later_at = loaded->at + 2s;
        while (Clock::now() < later_at) {
            shell.stderr_text();
            std::this_thread::sleep_for(20ms);
        }
        run.later = sample_memory(shell.pid(), backend);
    }
    // The engine may attach after the page has loaded.
    while (engine_ms < 0 && Clock::now() < give_up && loaded) std::this_thread::sleep_for(10ms);
    // The watcher is stopped and joined before its atomics are read, so the values copied into
    // `run` are final.
    stop_engine = true;
    engine_watch.join();
    run.api_ms = api_ms;
    run.engine_ms = engine_ms;

    ::kill(shell.pid(), SIGTERM);
    const auto code = shell.wait_exit(10s);
    run.exit_code = code.value_or(-1);
    // After the shell exits, the backend gets up to 4 s to go. If it is still there it is killed,
    // and the run keeps a note.
    if (backend > 0) {
        const auto until = Clock::now() + 4s;
        while (!process_gone(backend) && Clock::now() < until) std::this_thread::sleep_for(20ms);
        if (!process_gone(backend)) {
            ::kill(backend, SIGKILL);
            error = "the backend outlived the shell by 4 s; ";
        }
    }
    if (!loaded) {
        // The shell's stderr is added so the failure line shows what the shell printed.
        error += "the main page never reported its load event; shell said: " + shell.stderr_text();
        return std::nullopt;
    }
    if (!code) error += "the shell did not exit within 10 s of SIGTERM; ";
    return run;
}

double median(const std::vector<double>& v) { return percentile(v, 0.5); }

// Keeps only non-negative values, so measurements that were not seen do not weigh on medians or
// percentiles. The `auto` parameter lets any callable that maps a Run to a number be passed in.
std::vector<double> column(const std::vector<Run>& runs, auto field) {
    std::vector<double> out;
    for (const auto& r : runs) {
        const double v = field(r);
        if (v >= 0) out.push_back(v);
    }
    return out;
}

double mib(double kb) { return kb / 1024.0; }

}  // namespace

// Returns 2 without a DISPLAY, 1 if no run reached the load event or any run failed, and 0
// otherwise.
int main(int argc, char** argv) {
    int runs = 10;
    veldra::bench::parse_int_flags(argc, argv, {{"--runs", &runs}}, "usage: desktop_bench [--runs=N]\n");
    if (!std::getenv("DISPLAY")) {
        std::fputs("desktop_bench needs a display: run it under xvfb-run and dbus-run-session\n", stderr);
        return 2;
    }

    AppFolder app;
    test::RequestLog listener;
    const auto page_path = "resources/dist/index.html";
    auto page = read_file(app.root() / page_path);
    // Reports the load event with the page's own clocks, so the report's
    // delivery time can be told apart from the load itself.
    const std::string script = "<script>window.addEventListener('load',()=>{fetch('http://127.0.0.1:" +
                               std::to_string(listener.port()) +
                               "/loaded?ms='+Math.round(performance.now())+'&epoch='+Date.now(),"
                               "{mode:'no-cors'}).catch(()=>{});});</script>";
    const auto body_end = page.rfind("</body>");
    // The script goes in before the last "</body>", or at the very end if there is none.
    // replace_shipped_file then puts the patched page in the app folder that every run launches.
    page.insert(body_end == std::string::npos ? page.size() : body_end, script);
    replace_shipped_file(app, page_path, page);

    std::printf("desktop program: %d runs, each with a fresh data home (so an empty browser cache), port and "
                "runtime folder\n",
                runs);
    std::printf("%4s %9s %9s %9s %9s %9s %9s %9s | %9s %9s %9s %9s | %8s %9s %9s %5s\n", "run", "backend", "api up",
                "helper", "load", "engine", "page-own", "delivery", "shell RSS", "shell HWM", "RSS +2s", "HWM +2s", "helpers", "help RSS",
                "backend", "exit");
    std::printf("%4s %9s %9s %9s %9s %9s %9s %9s | %9s %9s %9s %9s | %8s %9s %9s %5s\n", "", "ms", "ms", "ms", "ms", "ms", "ms", "ms",
                "MiB", "MiB", "MiB", "MiB", "count", "MiB", "MiB", "");

    std::vector<Run> done;
    int failed = 0;
    // A failed run is counted, its reason printed, and it is left out of every summary below.
    for (int i = 0; i < runs; ++i) {
        std::string error;
        auto run = run_once(app, listener, error);
        if (!run) {
            ++failed;
            std::printf("%4d failed: %s\n", i + 1, error.c_str());
            continue;
        }
        if (!error.empty()) std::printf("%4d note: %s\n", i + 1, error.c_str());
        std::printf("%4d %9.1f %9.1f %9.1f %9.1f %9.1f %9.0f %9.1f | %9.1f %9.1f %9.1f %9.1f | %8d %9.1f %9.1f %5d\n",
                    i + 1, run->backend_ms, run->api_ms, run->helper_ms, run->load_ms, run->engine_ms, run->page_ms, run->delivery_ms,
                    mib(run->at_load.shell_rss), mib(run->at_load.shell_hwm), mib(run->later.shell_rss),
                    mib(run->later.shell_hwm), run->later.helpers, mib(run->later.helpers_rss),
                    mib(run->later.backend_rss), run->exit_code);
        // Flushing shows each row as its run finishes, because a run can take many seconds.
        std::fflush(stdout);
        done.push_back(*run);
    }
    if (done.empty()) {
        std::printf("no run reached the main page's load event\n");
        return 1;
    }

    // Prints the median, 90th percentile and minimum of one time over the runs that saw it, or
    // "not seen" when none did.
    auto times = [&](const char* what, auto field) {
        const auto v = column(done, field);
        if (v.empty()) {
            std::printf("%-46s %10s\n", what, "not seen");
            return;
        }
        std::printf("%-46s %10.1f %10.1f %10.1f\n", what, median(v), percentile(v, 0.9),
                    *std::min_element(v.begin(), v.end()));
    };
    std::printf("\n%-46s %10s %10s %10s\n", "from just before the shell's fork/exec to", "median ms", "p90 ms",
                "min ms");
    times("backend child appears (polled every ~1-5 ms)", [](const Run& r) { return r.backend_ms; });
    times("/api/state first answers (polled / 10 ms)", [](const Run& r) { return r.api_ms; });
    times("first WebKit helper process appears", [](const Run& r) { return r.helper_ms; });
    times("/api/state engineConnected (polled / 10 ms)", [](const Run& r) { return r.engine_ms; });
    times("main page load event reported  <- the figure", [](const Run& r) { return r.load_ms; });
    times("page's own clock: navigation start to load", [](const Run& r) { return r.page_ms; });
    times("report delivery (page wall clock to arrival)", [](const Run& r) { return r.delivery_ms; });

    // Prints median memory at load and 2 s later. Memory is never negative, so every run counts,
    // including zeros from a backend that was not found.
    auto memory = [&](const char* what, auto field) {
        std::printf("%-46s %10.1f %10.1f\n", what, mib(median(column(done, [&](const Run& r) {
                                                           return static_cast<double>(field(r.at_load));
                                                       }))),
                    mib(median(column(done, [&](const Run& r) { return static_cast<double>(field(r.later)); }))));
    };
    std::printf("\n%-46s %10s %10s\n", "memory, medians", "at load", "load +2 s");
    memory("shell VmRSS MiB", [](const MemorySample& m) { return m.shell_rss; });
    memory("shell VmHWM MiB", [](const MemorySample& m) { return m.shell_hwm; });
    memory("WebKit helpers, sum of VmRSS MiB", [](const MemorySample& m) { return m.helpers_rss; });
    memory("WebKit helpers, sum of Pss MiB", [](const MemorySample& m) { return m.helpers_pss; });
    memory("backend child VmRSS MiB", [](const MemorySample& m) { return m.backend_rss; });
    // The helper count is a median over runs, so it can be fractional.
    std::printf("%-46s %10.0f %10.0f\n", "WebKit helper processes (count)",
                median(column(done, [](const Run& r) { return static_cast<double>(r.at_load.helpers); })),
                median(column(done, [](const Run& r) { return static_cast<double>(r.later.helpers); })));

    std::printf("\n%zu of %d runs reached the load event", done.size(), runs);
    if (failed) std::printf(" (%d failed)", failed);
    std::printf(".\nThere is no peer program to compare with: these figures stand alone.\n");
    return failed ? 1 : 0;
}
