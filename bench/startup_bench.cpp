// Time from process start to the "ready" line, the backend's memory at that
// line and its peak over the whole run, over a library of realistic track
// documents (as alignment leaves them; "plain" for a few fields and cues
// only). Medians over the runs.
// Each run starts the backend on an empty library, then on each built one in
// turn (a comma-separated list of track counts), each start followed by the
// sqlite3 tool reading every track text of the same library once
// (`sqlite3 <file> "SELECT sum(length(CAST(payload AS BLOB))) FROM tracks"`,
// timed from spawn to exit): what a start, which reads every text, may add
// to the empty library's. Each library is started, and read by the tool,
// once untimed first, as a library is between two runs of the program.
// Columns: "added" is the median over the empty library's median; "cpu" the
// backend's processor time at the ready line (in the system's 10 ms ticks);
// "peak@rdy" its peak resident memory until then. The machine's load
// average is printed before and after the timed runs. With
// `before=<application folder>` another build (say, the one before a change)
// starts on libraries of its own, built alike, in the same turns, and its
// rows follow ("before"), its "added" over its own empty library.
//   startup_bench [runs=11] [tracks=1000,5000] [rows=60] [aligned|plain] [before=<app folder>]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_library.hpp"
#include "e2e/harness/backend_process.hpp"

extern char** environ;

namespace {

using namespace veldra;
using namespace veldra::test;
using veldra::bench::build_library;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: startup_bench [runs=11] [tracks=1000,5000] [rows=60] [aligned|plain] [before=<app folder>]\n"
    "  runs: timed starts of each library; tracks: the built libraries' track counts, comma-separated;\n"
    "  rows: lyric rows and cues a track; aligned (default) or plain tracks;\n"
    "  before: another build's application folder (build/app) to start beside this one.\n";

// What the sqlite3 tool runs on each library: every track text read whole once.
constexpr const char* kToolQuery = "SELECT sum(length(CAST(payload AS BLOB))) FROM tracks";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
    std::vector<double> ready_ms, ready_cpu_ms, ready_rss_kb, ready_peak_kb, peak_kb, tool_ms;
};

// One start to the ready line and its shutdown.
void run_once(const AppFolder& app, const TempDir& home, Figures& out) {
    const auto start = Clock::now();
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    if (!backend.wait_rpc("ready", std::chrono::seconds(30))) {
        throw std::runtime_error("backend did not start: " + backend.stderr_text());
    }
    out.ready_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    out.ready_cpu_ms.push_back(bench::cpu_seconds(backend.pid()) * 1000.0);
    out.ready_rss_kb.push_back(static_cast<double>(bench::status_kb(backend.pid(), "VmRSS")));
    out.ready_peak_kb.push_back(static_cast<double>(bench::status_kb(backend.pid(), "VmHWM")));
    backend.shutdown();
    if (backend.wait_exit(std::chrono::seconds(10)) != 0) throw std::runtime_error("backend did not stop cleanly");
    out.peak_kb.push_back(static_cast<double>(backend.peak_rss_kb()));
}

// The sqlite3 tool's read of every track text of the home's library, its
// output discarded: wall time from spawn to reaping.
void run_tool(const std::filesystem::path& tool, const TempDir& home, Figures& out) {
    const std::string file = (home / "library" / "ra-vo.sqlite").string();
    out.tool_ms.push_back(bench::run_peer({tool.string(), file, kToolQuery}) * 1000);
}

// One build's libraries and figures.
struct Side {
    std::string name;
    AppFolder app;
    // The empty library is the floor the library's size adds to.
    TempDir empty_home;
    std::vector<std::unique_ptr<TempDir>> homes;
    Figures empty;
    std::vector<Figures> full;

    explicit Side(std::string label) : name(std::move(label)) {}
    Side(std::string label, const std::filesystem::path& other) : name(std::move(label)), app(other) {}
};

int run(int runs, const std::vector<int>& sizes, int rows, bool plain, const std::optional<std::filesystem::path>& before) {
    const auto tool = bench::find_program("sqlite3");
    if (!tool) throw std::runtime_error("the sqlite3 tool is not on PATH (apt-get install sqlite3)");

    std::vector<std::unique_ptr<Side>> sides;
    sides.push_back(std::make_unique<Side>(""));
    if (before) sides.push_back(std::make_unique<Side>("before ", *before));
    for (auto& side : sides) {
        side->full.resize(sizes.size());
        for (const int tracks : sizes) {
            auto& home = *side->homes.emplace_back(std::make_unique<TempDir>());
            build_library(home / "library", tracks, rows, {},
                          plain ? bench::TrackShape::plain : bench::TrackShape::aligned);
            const auto db_size = std::filesystem::file_size(home / "library" / "ra-vo.sqlite");
            std::printf("%slibrary: %d %s tracks x %d rows, database %.1f MiB\n", side->name.c_str(), tracks,
                        plain ? "plain" : "aligned", rows, static_cast<double>(db_size) / 1048576.0);
        }
    }
    // Untimed: the first start of each library, and the tool's first read.
    for (auto& side : sides) {
        Figures untimed;
        run_once(side->app, side->empty_home, untimed);
        run_tool(*tool, side->empty_home, untimed);
        for (const auto& home : side->homes) {
            run_once(side->app, *home, untimed);
            run_tool(*tool, *home, untimed);
        }
    }

    const std::string load_before = bench::load_average();
    // Taken in turns, so a change in the machine's load meets all alike.
    for (int i = 0; i < runs; ++i) {
        for (auto& side : sides) {
            run_once(side->app, side->empty_home, side->empty);
            run_tool(*tool, side->empty_home, side->empty);
            for (std::size_t k = 0; k < sizes.size(); ++k) {
                run_once(side->app, *side->homes[k], side->full[k]);
                run_tool(*tool, *side->homes[k], side->full[k]);
            }
        }
    }
    const std::string load_after = bench::load_average();

    std::printf("medians over %d runs; load average (1, 5, 15 min) %s before, %s after; %u cores\n", runs,
                load_before.c_str(), load_after.c_str(), std::thread::hardware_concurrency());
    std::printf("%-19s %9s %8s %9s %11s %11s %9s %10s %9s\n", "library", "ready ms", "min ms", "added ms",
                "sqlite3 ms", "cpu ms", "rss MiB", "peak@rdy", "peak MiB");
    for (const auto& side : sides) {
        const auto row = [&](const std::string& what, const Figures& f) {
            std::printf("%-19s %9.1f %8.1f %9.1f %11.1f %11.1f %9.1f %10.1f %9.1f\n", (side->name + what).c_str(),
                        median(f.ready_ms), *std::min_element(f.ready_ms.begin(), f.ready_ms.end()),
                        median(f.ready_ms) - median(side->empty.ready_ms), median(f.tool_ms), median(f.ready_cpu_ms),
                        median(f.ready_rss_kb) / 1024.0, median(f.ready_peak_kb) / 1024.0, median(f.peak_kb) / 1024.0);
        };
        row("empty", side->empty);
        for (std::size_t k = 0; k < sizes.size(); ++k) row(std::to_string(sizes[k]) + " tracks", side->full[k]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::filesystem::path> before;
    if (!args.empty() && args.back().starts_with("before=")) {
        before = args.back().substr(7);
        args.pop_back();
    }
    const int runs = args.size() > 0 ? std::atoi(args[0].c_str()) : 11;
    std::vector<int> sizes;
    {
        std::istringstream list(args.size() > 1 ? args[1] : "1000,5000");
        for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
    }
    const int rows = args.size() > 2 ? std::atoi(args[2].c_str()) : 60;
    const std::string shape = args.size() > 3 ? args[3] : "aligned";
    const bool sizes_ok = !sizes.empty() && std::ranges::all_of(sizes, [](int n) { return n > 0; });
    if (args.size() > 4 || runs <= 0 || !sizes_ok || rows <= 0 || (shape != "aligned" && shape != "plain")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return bench::run_reporting("startup_bench", [&] { return run(runs, sizes, rows, shape == "plain", before); });
}
